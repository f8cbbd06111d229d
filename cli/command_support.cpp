/*
 * Carries the steps that commands share and turns their failures into a CommandError with an exit
 * status and a text. OpenAndLogIn shows the full path: OpenToken opens the session and fills the
 * token's information, ReadSecretText gets the PIN, and LogIn checks its length against that
 * information before sending it. The order matters, because the limits come from the token and a
 * missing token ends the command before a PIN is asked for. The session lives in the caller's
 * TokenContext.
 */
#include "cli/command_support.h"

#include "base/file_writer.h"
#include "base/regular_file.h"
#include "base/utf.h"
#include "cli/cause_texts.h"
#include "text/lang_text.h"
#include "token/operations.h"

#include <iostream>

namespace cli {

std::string Text(LangKey key, std::initializer_list<std::string_view> values) {
    const std::string text = Utf16ToUtf8(LangText(key));
    std::string out;
    if (text.empty()) {
        out = "[" + std::to_string(KeyNumber(key)) + "]";
        for (const std::string_view value : values) {
            out += " ";
            out += value;
        }
        return out;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only one digit is read, so "%12" is value 1 followed by "2". A character below '0' gives
        // a negative difference that wraps to a huge number and fails the range test; a '%' at the
        // end gives 0 and fails it too.
        const std::size_t number = i + 1 < text.size() ? static_cast<std::size_t>(text[i + 1] - '0') : 0;
        // A placeholder without a value stays as written: "%3" with two values prints "%3".
        if (text[i] == '%' && number >= 1 && number <= values.size()) {
            out += values.begin()[number - 1];
            // Steps over the digit; the loop's own step passes the '%'.
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

CommandError Error(int exitCode, std::string message, std::optional<CK_RV> rv) {
    CommandError error;
    error.exitCode = exitCode;
    error.message = std::move(message);
    error.rv = rv;
    return error;
}

int ExitCode(OutcomeKind kind) {
    switch (kind) {
    case OutcomeKind::kDone:
        return kExitOk;
    case OutcomeKind::kRefused:
        return kExitRefused;
    case OutcomeKind::kNoToken:
        return kExitNoToken;
    case OutcomeKind::kBadInput:
        return kExitUsage;
    case OutcomeKind::kFileError:
        return kExitFile;
    }
    // A kind outside the enumeration still ends as a refusal, not as success.
    return kExitRefused;
}

std::string OutcomeMessage(const Outcome& outcome, const char* fallback) {
    std::u16string text = OutcomeText(outcome);
    if (text.empty()) {
        const std::u16string english = Utf8ToUtf16Bytewise(fallback);
        // Without numbers the fallback is taken literally. With a single number, 0 fills the
        // second place.
        text = outcome.numbers.empty()
                   ? english
                   : FormatTwoNumbers(english, outcome.numbers[0],
                                      outcome.numbers.size() > 1 ? outcome.numbers[1] : 0);
        // Only the fallback gets the suffix here; a text from OutcomeText is used as it comes.
        text += outcome.suffix;
    }
    return Utf16ToUtf8(text);
}

CommandError OutcomeError(const Outcome& outcome, const char* fallback) {
    CommandError error = Error(ExitCode(outcome.kind), OutcomeMessage(outcome, fallback), outcome.rv);
    // The key is tested as well as the count, because two numbers on another outcome need not be
    // PIN lengths.
    if (outcome.key == LangKey::kPinLength && outcome.numbers.size() == 2) {
        error.details.add("minPinLength", static_cast<long long>(outcome.numbers[0]));
        error.details.add("maxPinLength", static_cast<long long>(outcome.numbers[1]));
    }
    if (outcome.tries) {
        error.details.add("triesLeft", static_cast<long long>(outcome.tries->left));
        error.details.add("maxTries", static_cast<long long>(outcome.tries->limit));
        // "locked" is added only at zero tries; otherwise the field is absent, not false.
        if (outcome.tries->left == 0) {
            error.details.add("locked", true);
        }
    }
    return error;
}

void CheckInputFile(const std::string& path, std::size_t limit, const std::string& failed) {
    const FileReadResult read = ReadRegularFile(path, limit);
    if (!read.ok()) {
        throw Error(kExitFile, failed + " (" + path + ": " + ReadFailureText(read, limit) + ")");
    }
    // An empty file reads without error, so it needs a refusal of its own.
    if (read.bytes.empty()) {
        throw Error(kExitFile, failed + " (" + path + ": " + Text(LangKey::kCliFileEmpty) + ")");
    }
}

void WriteOutputFile(const std::string& path, std::string_view bytes, const std::string& failed) {
    const FileWriteResult written = WriteFileReplacing(path, bytes);
    if (!written.ok()) {
        throw Error(kExitFile, failed + " (" + path + ": " + WriteFailureText(written) + ")");
    }
}

SecureText ReadSecretText(const Arguments& args, const SecretKind& kind) {
    // Empty when the option is absent, which also picks the exit status below.
    const std::string file = args.get(kind.fileOption);
    const std::string name = Text(kind.name);
    try {
        const SecretName asked{name, Text(LangKey::kCliSecretPrompt, {name}),
                               Text(LangKey::kCliSecretPromptAgain, {name})};
        const SecureBytes bytes = ReadSecret({file, kind.environment}, asked, kind.twice);
        std::u16string units = Utf8ToUtf16Bytewise(bytes.view());
        SecureText text(units);
        // `units` is an ordinary string that would free its memory with the secret still in it, so
        // it is wiped once SecureText has its own copy.
        SecureWipe(units.data(), units.size() * sizeof(char16_t));
        return text;
    } catch (const SecretMismatch&) {
        throw Error(kExitRefused, Text(LangKey::kPinMismatch));
    } catch (const SecretUnavailable& e) {
        // An unreadable file named by the option ends with kExitFile; with no file named, a secret
        // that was not given is a usage error.
        throw Error(file.empty() ? kExitUsage : kExitFile,
                    SecretUnavailableText(e, name, kind.environment, kind.fileOption));
    }
}

namespace {

std::string NoTokenText() {
    return Text(LangKey::kNoToken);
}

} // namespace

void OpenToken(TokenContext& context, CK_TOKEN_INFO& info) {
    const std::uint8_t opened = OpenTokenSession(context);
    if (opened != kSessionOpen) {
        CommandError error = Error(kExitNoToken, opened == kSessionTokenChanged ? Text(LangKey::kTokenChanged)
                                                                                : NoTokenText());
        // The raw session code lets a script tell apart the cases that share the "no token" text.
        error.details.add("session", static_cast<long long>(opened));
        throw error;
    }
    info = CK_TOKEN_INFO{};
    if (!GetFirstTokenInfo(context, info)) {
        throw Error(kExitNoToken, NoTokenText());
    }
}

// Takes pointers because an initializer_list holds its elements by value, which would mean further
// copies of each PIN. None may be null. The first PIN that does not fit ends the check.
void CheckPinLengths(const CK_TOKEN_INFO& info, std::initializer_list<const SecureText*> pins) {
    for (const SecureText* pin : pins) {
        if (!FitsPinLimits(info, pin->size())) {
            throw OutcomeError(PinLengthOutcome(info), "The PIN must have %u to %u characters.");
        }
    }
}

CommandError RefusedPinError(TokenContext& context, PinRole role, std::optional<CK_RV> rv,
                             const std::string& fallback) {
    // Only a PIN the token checked and refused has tries to tell. Any other answer (a token that cannot
    // reach its storage says CKR_DEVICE_ERROR) counted no try, and "wrong PIN" would send the user to
    // type it again.
    if (rv && *rv != CKR_PIN_INCORRECT && *rv != CKR_PIN_LOCKED) {
        return Error(kExitRefused, fallback, rv);
    }
    // Also reached when `rv` is empty: the caller then knows of the refusal but has no answer to
    // pass on.
    const std::optional<Outcome> outcome = RefusedPinOutcome(context, role);
    if (!outcome) {
        return Error(kExitRefused, fallback, rv);
    }
    const char* english = outcome->key == LangKey::kPinLocked ? "The PIN is locked."
                          : role == PinRole::kUser            ? "Wrong PIN. Tries left: "
                          : role == PinRole::kSoChange        ? "Wrong SO PIN. Tries left/limit: "
                                                              : "Wrong SO PIN. Tries left: ";
    CommandError error = OutcomeError(*outcome, english);
    // Replaces the outcome's own answer with the one the operation got, or clears it when there
    // was none.
    error.rv = rv;
    return error;
}

void LogIn(TokenContext& context, const CK_TOKEN_INFO& info, const SecureText& pin) {
    // Comes before the login, so a PIN of impossible length is not sent and costs no try.
    CheckPinLengths(info, {&pin});
    const TokenStatus status = LoginUser(context, pin.view());
    // Handled apart from a refusal: RefusedPinError would give only the general login failure and
    // not name the characters as the cause.
    if (status == kStatusUnencodableText) {
        throw Error(kExitRefused, Text(LangKey::kPinCharacters));
    }
    if (status != kStatusOk) {
        throw RefusedPinError(context, PinRole::kUser, status, Text(LangKey::kCliUserLoginFailed));
    }
}

void OpenAndLogIn(const Arguments& args, TokenContext& context) {
    CK_TOKEN_INFO info{};
    OpenToken(context, info);
    const SecureText pin = ReadSecretText(args, kUserPin);
    LogIn(context, info, pin);
}

bool Confirmed(const std::string& question) {
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    // End of input or a read error counts as no.
    if (!std::getline(std::cin, answer)) {
        return false;
    }
    // The match is exact, so "Yes" or "y" with a space after it also counts as no.
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

std::u16string ContainerArgument(const Arguments& args) {
    const std::string container = args.get("--container");
    // An absent option and one given as empty text both end here.
    if (container.empty()) {
        throw Error(kExitUsage, Text(LangKey::kCliNameContainer));
    }
    return Utf8ToUtf16Bytewise(container);
}

} // namespace cli
