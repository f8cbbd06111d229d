// What the commands of ixa-admin share: the errors they end with, the texts they print, the secrets they
// read, and the opening of the token with its login. Every rule of acting on the token comes from the
// core (admin/); this is only the command line's side of it.
#pragma once

#include "admin/pin_rules.h"
#include "base/secret_input.h"
#include "base/secure_buffer.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "text/lang_keys.h"
#include "token/context.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

// The text of a language key, as the window shows it, with %1, %2, … filled from `values` in order (a
// value is never read for placeholders of its own). When the language file cannot be read the key's
// number and the values stand in, so the operator is never left with an empty line.
std::string Text(LangKey key, std::initializer_list<std::string_view> values = {});

CommandError Error(int exitCode, std::string message, std::optional<CK_RV> rv = std::nullopt);

// The exit status of an outcome's kind.
int ExitCode(OutcomeKind kind);

// An outcome the command ends with: its text (or `fallback`, English, filled like the text when the
// language file lacks it), its exit status, the token's answer, and the tries left for --json.
CommandError OutcomeError(const Outcome& outcome, const char* fallback);
// The same outcome's text, for a report.
std::string OutcomeMessage(const Outcome& outcome, const char* fallback);

// Where a secret comes from, and the name it is asked for by on a terminal.
struct SecretKind {
    const char* environment;
    const char* fileOption;
    LangKey name;
    TypedTwice twice;
};

inline constexpr SecretKind kUserPin{"IXA_PIN", "--pin-file", LangKey::kCliSecretUserPin, TypedTwice::kNo};
inline constexpr SecretKind kSoPin{"IXA_SO_PIN", "--so-pin-file", LangKey::kCliSecretSoPin, TypedTwice::kNo};
inline constexpr SecretKind kNewUserPin{"IXA_NEW_PIN", "--new-pin-file", LangKey::kCliSecretNewUserPin,
                                        TypedTwice::kYes};
inline constexpr SecretKind kNewSoPin{"IXA_NEW_SO_PIN", "--new-so-pin-file", LangKey::kCliSecretNewSoPin,
                                      TypedTwice::kYes};
inline constexpr SecretKind kPfxPassword{"IXA_PFX_PASSWORD", "--pfx-password-file",
                                         LangKey::kCliSecretPfxPassword, TypedTwice::kNo};
// init sets both PINs, so a typed one is asked twice, but they come from the usual variables.
inline constexpr SecretKind kInitUserPin{"IXA_PIN", "--pin-file", LangKey::kCliSecretInitUserPin,
                                         TypedTwice::kYes};
inline constexpr SecretKind kInitSoPin{"IXA_SO_PIN", "--so-pin-file", LangKey::kCliSecretInitSoPin,
                                       TypedTwice::kYes};

// Checks that the file a command takes is a regular file of at most `limit` bytes that can be read,
// before the token is asked for anything. Throws an exit-4 error of one line, `failed` followed by the
// path and the cause, when it is not.
void CheckInputFile(const std::string& path, std::size_t limit, const std::string& failed);

// Writes `bytes` to the file at `path` through the guarded writer. Throws an exit-4 error of one line,
// `failed` followed by the path and the cause, when it cannot; the old file is then as it was.
void WriteOutputFile(const std::string& path, std::string_view bytes, const std::string& failed);

// A secret as text: its bytes read as UTF-8, where a byte that starts no valid sequence stands for
// the character of the same value (so Latin-1 bytes keep their meaning).
SecureText ReadSecretText(const Arguments& args, const SecretKind& kind);

// Opens the session every command starts with and reads the token's information.
void OpenToken(TokenContext& context, CK_TOKEN_INFO& info);

// Refuses, with the token's limits, when a PIN's length lies outside them.
void CheckPinLengths(const CK_TOKEN_INFO& info, std::initializer_list<const SecureText*> pins);

// After the token refused the PIN of `role`: the tries left or the locked PIN, as the window tells them.
// When the counters cannot be read the window says nothing; a script still needs a line, so it gets
// `fallback`. `rv` is the token's answer when the operation passed it on; an answer other than
// CKR_PIN_INCORRECT or CKR_PIN_LOCKED is no wrong PIN, and gives `fallback` with the answer at once.
CommandError RefusedPinError(TokenContext& context, PinRole role, std::optional<CK_RV> rv,
                             const std::string& fallback);

// The certificates page's login: the PIN's length against the token's limits, then the user login.
void LogIn(TokenContext& context, const CK_TOKEN_INFO& info, const SecureText& pin);

// Opens, reads the user PIN and logs in: the start of every certificate command.
void OpenAndLogIn(const Arguments& args, TokenContext& context);

// Asks the question on standard error and reads the answer from standard input: true for y or yes.
// The caller makes sure there is a terminal to ask on, or takes --yes instead.
bool Confirmed(const std::string& question);

// The --container argument, which the certificate commands need.
std::u16string ContainerArgument(const Arguments& args);

} // namespace cli
