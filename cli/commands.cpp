#include "cli/commands.h"

#include "base/secret_input.h"
#include "base/secure_buffer.h"
#include "base/utf.h"
#include "csp/certificate_request.h"
#include "csp/install_certificate.h"
#include "csp/key_request_text.h"
#include "csp/pfx_import.h"
#include "text/lang_text.h"
#include "text/page_texts.h"
#include "text/unlock_code.h"
#include "token/certificates.h"
#include "token/context.h"
#include "token/operations.h"
#include "x509/certificate_fields.h"
#include "x509/subject_name.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <limits>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace cli {

std::string Arguments::get(const std::string& name, const std::string& fallback) const {
    const auto found = options.find(name);
    return found == options.end() ? fallback : found->second;
}

namespace {

// ---- Texts -------------------------------------------------------------------------------------

// The text of a language-file key, as the window shows it. The English words stand in only when the
// language file cannot be read, so the operator is never left with an empty line.
std::string Text(int key, const char* fallback) {
    const std::u16string lookup = Utf8ToUtf16Bytewise(std::to_string(key) + "=");
    const std::u16string text = LangText(kLanguageFile, lookup);
    return text.empty() ? std::string(fallback) : Utf16ToUtf8(text);
}

std::string NoTokenText() {
    return Text(50, "Cannot reach the token. Check that it is plugged in.");
}

// Fills the first two integer placeholders of a printf-style text from the language file (%u, %d, %i
// with flags, width and length letters) and turns "%%" into "%". Other placeholders stay as written:
// the file must not decide how the values are read.
std::string FormatTwoNumbers(const std::string& format, unsigned long first, unsigned long second) {
    std::string out;
    int used = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < format.size() &&
               std::string_view("-0123456789lhz").find(format[j]) != std::string_view::npos) {
            ++j;
        }
        if (used < 2 && j < format.size() && (format[j] == 'u' || format[j] == 'd' || format[j] == 'i')) {
            out += std::to_string(used == 0 ? first : second);
            ++used;
            i = j;
            continue;
        }
        out += '%';
    }
    return out;
}

std::string PinLengthText(const CK_TOKEN_INFO& info) {
    return FormatTwoNumbers(Text(51, "The PIN must have %u to %u characters."), info.ulMinPinLen,
                            info.ulMaxPinLen);
}

// Shown when a PIN holds a character the token cannot take (it receives 8-bit text): the window's
// words from the language file.
std::string PinCharactersText() {
    return Text(300, "A PIN may hold Latin-1 characters only.");
}
std::string InitCharactersText() {
    return Text(301, "The token name and the PINs may hold Latin-1 characters only.");
}

CommandError Error(int exitCode, std::string message, std::optional<CK_RV> rv = std::nullopt) {
    CommandError error;
    error.exitCode = exitCode;
    error.message = std::move(message);
    error.rv = rv;
    return error;
}

// ---- Secrets -----------------------------------------------------------------------------------

struct SecretKind {
    const char* environment;
    const char* fileOption;
    const char* what;
    TypedTwice twice;
};

constexpr SecretKind kUserPin{"IXA_PIN", "--pin-file", "user PIN", TypedTwice::kNo};
constexpr SecretKind kSoPin{"IXA_SO_PIN", "--so-pin-file", "SO PIN", TypedTwice::kNo};
constexpr SecretKind kNewUserPin{"IXA_NEW_PIN", "--new-pin-file", "new user PIN", TypedTwice::kYes};
constexpr SecretKind kNewSoPin{"IXA_NEW_SO_PIN", "--new-so-pin-file", "new SO PIN", TypedTwice::kYes};
constexpr SecretKind kPfxPassword{"IXA_PFX_PASSWORD", "--pfx-password-file", "PFX password", TypedTwice::kNo};
// init sets both PINs, so a typed one is asked twice, but they come from the usual variables.
constexpr SecretKind kInitUserPin{"IXA_PIN", "--pin-file", "user PIN to set", TypedTwice::kYes};
constexpr SecretKind kInitSoPin{"IXA_SO_PIN", "--so-pin-file", "SO PIN to set", TypedTwice::kYes};

// A secret as text: its bytes read as UTF-8, where a byte that starts no valid sequence stands for
// the character of the same value (so Latin-1 bytes keep their meaning).
SecureText ReadSecretText(const Arguments& args, const SecretKind& kind) {
    const std::string file = args.get(kind.fileOption);
    try {
        const SecureBytes bytes = ReadSecret({file, kind.environment}, kind.what, kind.twice);
        std::u16string units = Utf8ToUtf16Bytewise(bytes.view());
        SecureText text(units);
        SecureWipe(units.data(), units.size() * sizeof(char16_t));
        return text;
    } catch (const SecretMismatch&) {
        throw Error(kExitRefused, Text(52, "The new PIN and its confirmation differ."));
    } catch (const std::runtime_error& e) {
        throw Error(file.empty() ? kExitUsage : kExitFile, e.what());
    }
}

// ---- The token ---------------------------------------------------------------------------------

// Opens the session every command starts with and reads the token's information.
void OpenToken(TokenContext& context, CK_TOKEN_INFO& info) {
    const std::uint8_t opened = OpenTokenSession(context);
    if (opened != kSessionOpen) {
        CommandError error = Error(kExitNoToken, NoTokenText());
        error.details.add("session", static_cast<long long>(opened));
        throw error;
    }
    info = CK_TOKEN_INFO{};
    if (!GetFirstTokenInfo(context, info)) {
        throw Error(kExitNoToken, NoTokenText());
    }
}

bool FitsPinLimits(const CK_TOKEN_INFO& info, std::size_t length) {
    return length >= info.ulMinPinLen && length <= info.ulMaxPinLen;
}

void CheckPinLengths(const CK_TOKEN_INFO& info, std::initializer_list<const SecureText*> pins) {
    for (const SecureText* pin : pins) {
        if (!FitsPinLimits(info, pin->size())) {
            CommandError error = Error(kExitRefused, PinLengthText(info));
            error.details.add("minPinLength", static_cast<long long>(info.ulMinPinLen));
            error.details.add("maxPinLength", static_cast<long long>(info.ulMaxPinLen));
            throw error;
        }
    }
}

struct Counters {
    std::uint8_t soMax = 0, soLeft = 0, userMax = 0, userLeft = 0;
};

// After a refusal the window reads the counters and tells the tries left; so does the tool. When the
// counters cannot be read the window says nothing; a script still needs a line, so it gets `fallback`.
enum class Refused { kUserPin, kSoPinChange, kSoPinLogin };

// `rv` is the token's answer when the operation passed it on (the SO logins give a status of their own).
CommandError RefusalError(TokenContext& context, std::optional<CK_RV> rv, Refused who,
                          const std::string& fallback) {
    CommandError error = Error(kExitRefused, fallback, rv);
    Counters c;
    if (GetPinCounters(context, c.soMax, c.soLeft, c.userMax, c.userLeft) != kStatusOk) {
        return error;
    }
    const bool user = who == Refused::kUserPin;
    const std::uint8_t left = user ? c.userLeft : c.soLeft;
    error.details.add("triesLeft", static_cast<long long>(left));
    error.details.add("maxTries", static_cast<long long>(user ? c.userMax : c.soMax));
    if (left == 0) {
        error.message = Text(53, "The PIN is locked.");
        error.details.add("locked", true);
    } else if (who == Refused::kUserPin) {
        error.message = Text(54, "Wrong PIN. Tries left: ") + std::to_string(left);
    } else if (who == Refused::kSoPinChange) {
        error.message = Text(67, "Wrong SO PIN. Tries left/limit: ") + std::to_string(left) + "/" +
                        std::to_string(c.soMax);
    } else {
        error.message = Text(65, "Wrong SO PIN. Tries left: ") + std::to_string(left);
    }
    return error;
}

// The certificates page's login: the PIN's length against the token's limits, then the user login.
void LogIn(TokenContext& context, const CK_TOKEN_INFO& info, const SecureText& pin) {
    CheckPinLengths(info, {&pin});
    const TokenStatus status = LoginUser(context, pin.view());
    if (status == kStatusUnencodableText) {
        throw Error(kExitRefused, PinCharactersText());
    }
    if (status != kStatusOk) {
        throw RefusalError(context, status, Refused::kUserPin, "the token refused the user PIN");
    }
}

// The label or serial as the token page shows them: up to the first NUL, read as UTF-8 (a stray byte
// stands for itself), trailing blanks removed but never the first character.
std::string FieldText(const unsigned char* bytes, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    text = text.substr(0, text.find('\0'));
    while (text.size() > 1 && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return Utf16ToUtf8(Utf8ToUtf16Bytewise(text));
}

// Counts print as the window prints them: the low 32 bits, signed, so "unavailable" shows as -1.
long long SignedCount(CK_ULONG value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}
long long SignedSum(CK_ULONG a, CK_ULONG b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

std::string VersionText(const CK_VERSION& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor);
}

// ---- Certificates ------------------------------------------------------------------------------

std::string TimeText(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
        return {};
    }
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string Sha1Thumbprint(const X509& cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(&cert, EVP_sha1(), digest, &size) != 1) {
        return {};
    }
    return Utf16ToUtf8(HexBytes(digest, size, u""));
}

Value CertificateSummary(const X509* cert) {
    Value summary;
    if (cert == nullptr) {
        summary.add("readable", false);
        return summary;
    }
    summary.add("subject", Utf16ToUtf8(SubjectString(X509_get_subject_name(cert))));
    summary.add("issuer", Utf16ToUtf8(SubjectString(X509_get_issuer_name(cert))));
    summary.add("validFrom", TimeText(X509_get0_notBefore(cert)));
    summary.add("validTo", TimeText(X509_get0_notAfter(cert)));
    summary.add("sha1", Sha1Thumbprint(*cert));
    return summary;
}

struct Listing {
    ObjectNames certificateNames;
    ObjectNames publicKeyNames;
    ObjectNames privateKeyNames;
};

// Reads the token into the certificate table, as the certificates page does before it draws its tree.
void ListToken(TokenContext& context, Listing& listing) {
    ClearCertificateTable();
    ListCertificates(context, listing.certificateNames);
    ListPublicKeys(context, listing.publicKeyNames);
    ListPrivateKeys(context, listing.privateKeyNames);
}

template <typename Column> long long CountIn(const Column& column, const std::u16string& container) {
    return std::count(column.begin(), column.end(), container);
}

// The certificates page's tree as data, group by group in the page's order: slot by slot, a
// certificate's group before a public key's before a private key's.
Value CertificateTree(const Listing& listing) {
    const CertificateTable& table = TheCertificateTable();
    Value groups = Value::Array();
    auto addGroup = [&](const std::u16string& name, const std::u16string& container, const X509* cert,
                        bool hasCert, long long privateKeys, long long publicKeys) {
        Value group;
        group.add("name", Utf16ToUtf8(name));
        group.add("container", Utf16ToUtf8(container));
        if (hasCert) {
            group.add("certificate", CertificateSummary(cert));
        }
        group.add("privateKeys", privateKeys);
        group.add("publicKeys", publicKeys);
        groups.push(std::move(group));
    };
    for (std::size_t i = 0; i < kCertificateTableSlots; ++i) {
        const std::u16string& certContainer = table.certContainers[i];
        if (!certContainer.empty()) {
            addGroup(listing.certificateNames[i], certContainer, table.contexts[i].get(), true,
                     CountIn(table.privateKeyContainers, certContainer),
                     CountIn(table.publicKeyContainers, certContainer));
        }
        const std::u16string& publicContainer = table.publicKeyContainers[i];
        if (!publicContainer.empty() && CountIn(table.certContainers, publicContainer) == 0) {
            addGroup(listing.publicKeyNames[i], publicContainer, nullptr, false,
                     CountIn(table.privateKeyContainers, publicContainer) > 0 ? 1 : 0, 1);
        }
        const std::u16string& privateContainer = table.privateKeyContainers[i];
        if (!privateContainer.empty() && CountIn(table.certContainers, privateContainer) == 0 &&
            CountIn(table.publicKeyContainers, privateContainer) == 0) {
            addGroup(listing.privateKeyNames[i], privateContainer, nullptr, false, 1, 0);
        }
    }
    return groups;
}

// Opens, logs in and lists: the start of every certificate command.
void OpenAndList(const Arguments& args, TokenContext& context, Listing& listing) {
    CK_TOKEN_INFO info{};
    OpenToken(context, info);
    const SecureText pin = ReadSecretText(args, kUserPin);
    LogIn(context, info, pin);
    ListToken(context, listing);
}

std::u16string ContainerArgument(const Arguments& args) {
    const std::string container = args.get("--container");
    if (container.empty()) {
        throw Error(kExitUsage, "name the key container with --container NAME (see `ixa-admin list`)");
    }
    return Utf8ToUtf16Bytewise(container);
}

// The certificate of a container: the first slot of the table that holds one for it.
const X509& ContainerCertificate(const std::u16string& container) {
    const CertificateTable& table = TheCertificateTable();
    for (std::size_t i = 0; i < kCertificateTableSlots; ++i) {
        if (table.certContainers[i] == container && table.contexts[i]) {
            return *table.contexts[i];
        }
    }
    throw Error(kExitRefused, "no readable certificate in the container \"" + Utf16ToUtf8(container) + "\"");
}

bool IsReadableFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in.good();
}

// ---- Commands ----------------------------------------------------------------------------------

void RunInfo(const Arguments&, Value& report) {
    TokenContext context;
    CK_TOKEN_INFO info{};
    OpenToken(context, info);
    report.add("slot", static_cast<long long>(context.firstSlot()));
    report.add("chipset", "FT08S66A02(STYT2366), 16 bit MCU");
    report.add("label", FieldText(info.label, sizeof info.label));
    report.add("serial", FieldText(info.serialNumber, sizeof info.serialNumber));
    report.add("manufacturer", FieldText(info.manufacturerID, sizeof info.manufacturerID));
    report.add("model", FieldText(info.model, sizeof info.model));
    report.add("totalMemory", SignedSum(info.ulTotalPublicMemory, info.ulTotalPrivateMemory));
    report.add("freeMemory", SignedSum(info.ulFreePrivateMemory, info.ulFreePublicMemory));
    report.add("maxPinLength", SignedCount(info.ulMaxPinLen));
    report.add("minPinLength", SignedCount(info.ulMinPinLen));
    report.add("hardwareVersion", VersionText(info.hardwareVersion));
    report.add("firmwareVersion", VersionText(info.firmwareVersion));
    report.add("initialized", (info.flags & CKF_TOKEN_INITIALIZED) != 0);
    report.add("userPinInitialized", (info.flags & CKF_USER_PIN_INITIALIZED) != 0);

    Value user;
    Value so;
    Counters c;
    if (GetPinCounters(context, c.soMax, c.soLeft, c.userMax, c.userLeft) == kStatusOk) {
        user.add("triesLeft", static_cast<long long>(c.userLeft));
        user.add("maxTries", static_cast<long long>(c.userMax));
        so.add("triesLeft", static_cast<long long>(c.soLeft));
        so.add("maxTries", static_cast<long long>(c.soMax));
    }
    user.add("locked", (info.flags & CKF_USER_PIN_LOCKED) != 0);
    user.add("finalTry", (info.flags & CKF_USER_PIN_FINAL_TRY) != 0);
    user.add("toBeChanged", (info.flags & CKF_USER_PIN_TO_BE_CHANGED) != 0);
    so.add("locked", (info.flags & CKF_SO_PIN_LOCKED) != 0);
    so.add("finalTry", (info.flags & CKF_SO_PIN_FINAL_TRY) != 0);
    so.add("toBeChanged", (info.flags & CKF_SO_PIN_TO_BE_CHANGED) != 0);
    report.add("userPin", std::move(user));
    report.add("soPin", std::move(so));
}

void RunChangePin(const Arguments& args, Value& report) {
    TokenContext context;
    CK_TOKEN_INFO info{};
    OpenToken(context, info);
    const SecureText current = ReadSecretText(args, kUserPin);
    const SecureText next = ReadSecretText(args, kNewUserPin);
    CheckPinLengths(info, {&current, &next});
    const TokenStatus status = ChangeUserPin(context, current.view(), next.view());
    if (status == kStatusOk) {
        report.add("message", Text(55, "The PIN has been changed."));
        return;
    }
    if (status == kStatusUnencodableText) {
        throw Error(kExitRefused, PinCharactersText());
    }
    if (status == (CKR_PIN_LEN_RANGE & 0xFF)) {
        throw Error(kExitRefused, PinLengthText(info), CKR_PIN_LEN_RANGE);
    }
    throw RefusalError(context, status, Refused::kUserPin, "the token refused the PIN change");
}

void RunChangeSoPin(const Arguments& args, Value& report) {
    TokenContext context;
    CK_TOKEN_INFO info{};
    OpenToken(context, info);
    const SecureText current = ReadSecretText(args, kSoPin);
    const SecureText next = ReadSecretText(args, kNewSoPin);
    CheckPinLengths(info, {&current, &next});
    const TokenStatus status = ChangeSoPin(context, current.view(), next.view());
    if (status == kStatusOk) {
        report.add("message", Text(68, "The SO PIN has been changed."));
        return;
    }
    if (status == kStatusUnencodableText) {
        throw Error(kExitRefused, PinCharactersText());
    }
    const bool loginRefused = status == kChangeSoPinLoginRefused || status == kChangeSoPinReloginFailed;
    throw RefusalError(context, loginRefused ? std::nullopt : std::optional<CK_RV>(status),
                       Refused::kSoPinChange, "the token refused the SO PIN change");
}

void RunUnblock(const Arguments& args, Value& report) {
    TokenContext context;
    CK_TOKEN_INFO info{};
    OpenToken(context, info);
    const SecureText soPin = ReadSecretText(args, kSoPin);
    const SecureText next = ReadSecretText(args, kNewUserPin);
    CheckPinLengths(info, {&soPin, &next});
    Logout(context);
    const TokenStatus status = UnblockUserPin(context, soPin.view(), next.view());
    if (status == kStatusOk) {
        report.add("message", kUnlockedText);
        return;
    }
    if (status == kStatusUnencodableText) {
        throw Error(kExitRefused, PinCharactersText());
    }
    if (status == kUnblockLoginRefused) {
        throw RefusalError(context, std::nullopt, Refused::kSoPinLogin, "the token refused the SO PIN");
    }
    throw Error(kExitRefused, "the token refused the new user PIN");
}

// A retry limit as the initialise page takes it: decimal digits only, then its low 8 bits. A value
// above 255 would silently become another limit, so the tool refuses it instead.
std::uint8_t RetryLimit(const Arguments& args, const std::string& option) {
    const std::string text = args.get(option, "8");
    if (text.empty()) {
        throw Error(kExitUsage, Text(69, "Please fill in every field."));
    }
    if (!IsDecimalDigits(std::string_view(text))) {
        throw Error(kExitUsage, Text(70, "A retry limit may hold digits only."));
    }
    if (text.size() > 3 || std::stoi(text) > 255) {
        throw Error(kExitUsage, option + " must be at most 255");
    }
    return static_cast<std::uint8_t>(std::stoi(text));
}

bool Confirmed(const std::string& question) {
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        return false;
    }
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

void RunInit(const Arguments& args, Value& report) {
    const std::string label = args.get("--label", "Ixa Token v1.0");
    if (label.empty()) {
        throw Error(kExitUsage, Text(69, "Please fill in every field."));
    }
    const std::uint8_t soTries = RetryLimit(args, "--so-tries");
    const std::uint8_t userTries = RetryLimit(args, "--user-tries");
    if (!args.yes && !::isatty(STDIN_FILENO)) {
        throw Error(kExitUsage, "init wipes every key and certificate on the token; with no terminal to ask "
                                "on, confirm with --yes");
    }

    TokenContext context;
    CK_TOKEN_INFO info{};
    OpenToken(context, info);
    const SecureText soPin = ReadSecretText(args, kInitSoPin);
    const SecureText userPin = ReadSecretText(args, kInitUserPin);
    if (soPin.size() == 0 || userPin.size() == 0) {
        throw Error(kExitUsage, Text(69, "Please fill in every field."));
    }
    CheckPinLengths(info, {&soPin, &userPin});
    if (!args.yes && !Confirmed("Initialising wipes every key and certificate on the token \"" +
                                FieldText(info.label, sizeof info.label) + "\" (serial " +
                                FieldText(info.serialNumber, sizeof info.serialNumber) + "). Go on?")) {
        throw Error(kExitUsage, "not initialised: not confirmed");
    }

    const TokenStatus status =
        InitializeToken(context, Utf8ToUtf16Bytewise(label), soPin.view(), userPin.view(),
                        static_cast<std::uint32_t>(info.ulTotalPrivateMemory),
                        static_cast<std::uint32_t>(info.ulTotalPublicMemory), soTries, userTries);
    if (status == kStatusUnencodableText) {
        throw Error(kExitRefused, InitCharactersText());
    }
    if (status != kStatusOk) {
        throw Error(kExitRefused, "the token refused the initialisation", status);
    }
    report.add("message", Text(71, "The token has been initialised."));
    report.add("label", label);
    report.add("soMaxTries", static_cast<long long>(soTries));
    report.add("userMaxTries", static_cast<long long>(userTries));
}

void RunRename(const Arguments& args, Value& report) {
    const std::string label = args.positional.empty() ? std::string() : args.positional.front();
    if (label.empty()) {
        throw Error(kExitUsage, Text(83, "Please enter the new token name."));
    }
    TokenContext context;
    CK_TOKEN_INFO info{};
    OpenToken(context, info);
    const TokenStatus status = SetTokenLabel(context, Utf8ToUtf16Bytewise(label));
    if (status != kStatusOk) {
        throw Error(kExitRefused, "the token refused the name", status);
    }
    report.add("message", Text(84, "The token name has been changed."));
    // The name as the token now reports it, as the page shows it after the change.
    if (GetFirstTokenInfo(context, info)) {
        report.add("label", FieldText(info.label, sizeof info.label));
    }
}

void RunUnlockCode(const Arguments& args, Value& report) {
    const std::string challenge = args.get("--challenge");
    if (challenge.empty()) {
        throw Error(kExitUsage, kEnterChallengeText);
    }
    const SecureText soPin = ReadSecretText(args, kSoPin);
    if (soPin.size() == 0) {
        throw Error(kExitUsage, kEnterSoPinText);
    }
    const UnlockCodeResult result = MakeUnlockCode(soPin.view(), Utf8ToUtf16Bytewise(challenge));
    if (result.status == UnlockCodeStatus::MessageTooLong) {
        throw Error(kExitUsage, "the SO PIN and the challenge together have more than " +
                                    std::to_string(kMaxUnlockMessageLength) + " characters");
    }
    if (result.status != UnlockCodeStatus::Ok) {
        throw Error(kExitRefused, "the program key is unusable: check the program_key settings");
    }
    report.add("unlockCode", Utf16ToUtf8(result.code));
}

void RunList(const Arguments& args, Value& report) {
    TokenContext context;
    Listing listing;
    OpenAndList(args, context, listing);
    report.add("groups", CertificateTree(listing));
}

void RunShowCert(const Arguments& args, Value& report) {
    const std::u16string container = ContainerArgument(args);
    TokenContext context;
    Listing listing;
    OpenAndList(args, context, listing);
    const CertificateFields fields = ReadCertificateFields(ContainerCertificate(container));

    Value general;
    general.add("issuedTo", Utf16ToUtf8(fields.general.issuedTo));
    general.add("issuedBy", Utf16ToUtf8(fields.general.issuedBy));
    Value purposes = Value::Array();
    for (const std::u16string& purpose : fields.general.purposes) {
        purposes.push(Value::String(Utf16ToUtf8(purpose)));
    }
    general.add("purposes", std::move(purposes));
    report.add("container", Utf16ToUtf8(container));
    report.add("general", std::move(general));

    // A field may appear twice (two extensions known only by their OID), which a JSON object cannot
    // hold: scripts get a list of fields, people the viewer's "name: value" rows.
    Value details = args.json ? Value::Array() : Value::Object();
    for (const CertificateField& field : fields.details) {
        const std::string name =
            field.labelKey ? Text(KeyNumber(*field.labelKey), "?") : Utf16ToUtf8(field.oid);
        if (args.json) {
            Value row;
            row.add("field", name);
            if (!field.oid.empty()) {
                row.add("oid", Utf16ToUtf8(field.oid));
            }
            row.add("value", Utf16ToUtf8(field.value));
            row.add("critical", field.critical);
            details.push(std::move(row));
        } else {
            details.add(name, Utf16ToUtf8(field.value));
        }
    }
    report.add("fields", std::move(details));
}

void RunExportCert(const Arguments& args, Value& report) {
    const std::u16string container = ContainerArgument(args);
    TokenContext context;
    Listing listing;
    OpenAndList(args, context, listing);
    const X509& cert = ContainerCertificate(container);
    std::string bytes;
    if (args.has("--pem")) {
        bytes = CertificatePem(cert);
    } else {
        const std::vector<std::uint8_t> der = CertificateDer(cert);
        bytes.assign(der.begin(), der.end());
    }
    if (bytes.empty()) {
        throw Error(kExitFile, "the certificate cannot be encoded");
    }
    const std::string path = args.get("-o");
    if (path.empty() || path == "-") {
        std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::cout.flush();
        report.add("quiet", true); // the certificate is the output
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        throw Error(kExitFile,
                    Text(KeyNumber(LangKey::kCertificateNotWritten), "The file could not be written.") + " " +
                        path);
    }
    report.add("file", path);
    report.add("format", args.has("--pem") ? "PEM" : "DER");
    report.add("bytes", static_cast<long long>(bytes.size()));
}

void RunInstallCert(const Arguments& args, Value& report) {
    const std::string path = args.positional.front();
    TokenContext context;
    CK_TOKEN_INFO info{};
    OpenToken(context, info);
    const SecureText pin = ReadSecretText(args, kUserPin);
    LogIn(context, info, pin);
    const std::uint8_t result = InstallCertificateFile(path, context);
    if (result == kInstallAccepted) {
        report.add("message", Text(58, "The certificate has been installed."));
        return;
    }
    const std::string failed = Text(59, "The certificate could not be installed.");
    switch (result) {
    case kInstallNotCerFile:
        throw Error(kExitFile, failed + " (the file name must end in .cer)");
    case kInstallUnreadable:
        throw Error(kExitFile, failed + " (cannot read " + path + ")");
    case kInstallNotCertificate:
        throw Error(kExitFile, failed + " (the file holds no certificate)");
    case kInstallNoKeyAccepted:
        throw Error(kExitRefused, failed + " (no key on the token belongs to this certificate)");
    default:
        throw Error(kExitRefused, failed);
    }
}

// The import writes two progress lines to standard output, which belongs to the report (and to
// --json); they say nothing an operator needs, so while it runs they go nowhere. Its failure lines go
// to standard error and stay.
class QuietStdout {
public:
    QuietStdout() {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) {
            ::dup2(null, STDOUT_FILENO);
        }
        if (null >= 0) {
            ::close(null);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

void RunImportPfx(const Arguments& args, Value& report) {
    const std::string path = args.positional.front();
    if (!IsReadableFile(path)) {
        throw Error(kExitFile,
                    Text(101, "The PFX file could not be imported.") + " (cannot read " + path + ")");
    }
    TokenContext context;
    CK_TOKEN_INFO info{};
    OpenToken(context, info);
    const SecureText pin = ReadSecretText(args, kUserPin);
    LogIn(context, info, pin);
    const SecureText password = ReadSecretText(args, kPfxPassword);

    std::string errorText;
    std::uint32_t errorCode = 0;
    bool imported = false;
    {
        const QuietStdout quiet;
        imported = ImportPfxToToken(errorText, errorCode, pin.view(), path, password.view());
    }
    if (imported) {
        report.add("message", Text(89, "The PFX file has been imported."));
        return;
    }
    if (errorCode == kPfxWrongPassword) {
        throw Error(kExitFile, Text(102, "The PFX password is wrong."));
    }
    CommandError error = Error(kExitRefused, Text(101, "The PFX file could not be imported."));
    if (errorCode >= kPfxUnreadable && errorCode <= kPfxInternal) {
        error.exitCode = kExitFile;
    } else if (errorCode != 0 && errorCode < 0x100) {
        error.rv = errorCode;
    }
    if (!errorText.empty()) {
        error.details.add("detail", errorText);
    }
    throw error;
}

// The request's options as KeyRequest takes them; every value is checked before the token is asked.
KeyRequest GenCsrRequest(const Arguments& args) {
    KeyRequest request;
    RequestSubject& subject = request.subject;
    subject.commonName = args.get("--cn");
    subject.organization = args.get("--o");
    subject.organizationalUnit = args.get("--ou");
    subject.locality = args.get("--l");
    subject.state = args.get("--s");
    subject.country = args.get("--c", "VN");
    subject.email = args.get("--e");
    const std::pair<const char*, SubjectIdKind> ids[] = {
        {"--tax-code", SubjectIdKind::TaxCode},
        {"--cmnd", SubjectIdKind::PersonalId},
        {"--cccd", SubjectIdKind::CitizenId},
    };
    for (const auto& [option, kind] : ids) {
        if (!args.has(option)) {
            continue;
        }
        if (subject.idKind != SubjectIdKind::None) {
            throw Error(kExitUsage, "give one of --tax-code, --cmnd and --cccd");
        }
        subject.idKind = kind;
        subject.idValue = args.get(option);
    }

    const std::string bits = args.get("--bits", "2048");
    if (bits != "2048" && bits != "3072" && bits != "4096") {
        throw Error(kExitUsage, Utf16ToUtf8(KeyRequestOutcomeText(kCspBadKeySize, request)));
    }
    request.bits = static_cast<unsigned>(std::stoul(bits));
    const std::string usage = args.get("--usage", "sign");
    if (usage != "sign" && usage != "sign+exchange") {
        throw Error(kExitUsage, "--usage takes sign or sign+exchange, not \"" + usage + "\"");
    }
    request.usage = usage == "sign" ? KeyUsageChoice::Signature : KeyUsageChoice::SignatureAndExchange;
    request.format = args.has("--der") ? RequestFormat::Der : RequestFormat::Pem;
    request.path = args.get("--out");
    if (request.path.empty()) {
        throw Error(kExitUsage, "gen-csr needs --out FILE, where the request is written");
    }
    if (const SubjectField field = CheckRequestSubject(subject); field != SubjectField::None) {
        CommandError error = Error(kExitUsage, Utf16ToUtf8(KeyRequestOutcomeText(kCspBadSubject, request)));
        error.details.add("field", SubjectFieldName(field, subject.idKind));
        throw error;
    }
    return request;
}

void RunGenCsr(const Arguments& args, Value& report) {
    const KeyRequest request = GenCsrRequest(args);
    TokenContext context;
    CK_TOKEN_INFO info{};
    OpenToken(context, info);
    const SecureText pin = ReadSecretText(args, kUserPin);
    LogIn(context, info, pin);

    // The provider's session shares the login just made.
    TokenProvider provider;
    if (provider.Open() != kCspOk) {
        throw Error(kExitNoToken, NoTokenText());
    }
    KeyRequestResult result;
    const CspResult outcome = GenerateKeyAndRequest(provider, request, result);
    const std::string message = Utf16ToUtf8(KeyRequestOutcomeText(outcome, request));
    if (outcome == kCspOk) {
        report.add("message", message);
        report.add("container", result.container);
        report.add("file", request.path);
        report.add("format", request.format == RequestFormat::Pem ? "PEM" : "DER");
        report.add("bits", static_cast<long long>(request.bits));
        report.add("usage", request.usage == KeyUsageChoice::Signature ? "sign" : "sign+exchange");
        return;
    }
    // Our own refusals are no answer of the token's: they get no CK_RV name.
    const std::optional<CK_RV> rv =
        outcome < CKR_VENDOR_DEFINED ? std::optional<CK_RV>(outcome) : std::nullopt;
    switch (KeyRequestOutcomeKey(outcome, request)) {
    case LangKey::kRequestFileNotWritten:
        throw Error(kExitFile, message);
    case LangKey::kRequestTokenRemoved:
        throw Error(kExitNoToken, message, rv);
    default:
        throw Error(kExitRefused, message, rv);
    }
}

struct ContainerCounts {
    long long certificates = 0, publicKeys = 0, privateKeys = 0;
    long long total() const { return certificates + publicKeys + privateKeys; }
};

ContainerCounts CountContainer(const std::u16string& container) {
    const CertificateTable& table = TheCertificateTable();
    return {CountIn(table.certContainers, container), CountIn(table.publicKeyContainers, container),
            CountIn(table.privateKeyContainers, container)};
}

void RunDelete(const Arguments& args, Value& report) {
    const std::u16string container = ContainerArgument(args);
    bool certs = true, publics = true, privates = true;
    if (args.has("--what")) {
        certs = publics = privates = false;
        std::string what = args.get("--what") + ",";
        for (std::size_t start = 0, comma; (comma = what.find(',', start)) != std::string::npos;
             start = comma + 1) {
            const std::string kind = what.substr(start, comma - start);
            if (kind == "cert") {
                certs = true;
            } else if (kind == "public") {
                publics = true;
            } else if (kind == "private") {
                privates = true;
            } else {
                throw Error(kExitUsage, "--what takes cert, public and private, separated by commas, not \"" +
                                            kind + "\"");
            }
        }
    }
    TokenContext context;
    Listing listing;
    OpenAndList(args, context, listing);
    ContainerCounts before = CountContainer(container);
    if (before.total() == 0) {
        throw Error(kExitRefused,
                    "no certificate or key in the container \"" + Utf16ToUtf8(container) + "\"");
    }
    // Each deletion takes the first object of its kind, as the window's command does; a container
    // holding more than one is emptied by repeating the round until nothing more goes.
    ContainerCounts now = before;
    for (;;) {
        const ContainerCounts round = now;
        if (certs && now.certificates > 0) {
            DeleteCertificate(container, context);
        }
        if (publics && now.publicKeys > 0) {
            DeletePublicKey(container, context);
        }
        if (privates && now.privateKeys > 0) {
            DeletePrivateKey(container, context);
        }
        ListToken(context, listing);
        now = CountContainer(container);
        const bool left = (certs && now.certificates > 0) || (publics && now.publicKeys > 0) ||
                          (privates && now.privateKeys > 0);
        if (!left || now.total() == round.total()) {
            break;
        }
    }
    report.add("container", Utf16ToUtf8(container));
    report.add("deletedCertificates", before.certificates - now.certificates);
    report.add("deletedPublicKeys", before.publicKeys - now.publicKeys);
    report.add("deletedPrivateKeys", before.privateKeys - now.privateKeys);
    if ((certs && now.certificates > 0) || (publics && now.publicKeys > 0) ||
        (privates && now.privateKeys > 0)) {
        CommandError error = Error(kExitRefused, "the token kept some of the objects of the container");
        error.details = report;
        throw error;
    }
}

// The tokens present now: slot and serial, so a token swapped in the same slot counts as new.
std::set<std::pair<CK_SLOT_ID, std::string>> PresentTokens(TokenContext& context) {
    std::set<std::pair<CK_SLOT_ID, std::string>> present;
    CK_ULONG count = 0;
    if (context.functionList->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) {
        return present;
    }
    std::vector<CK_SLOT_ID> slots(count);
    if (count > 0 && context.functionList->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) {
        return present;
    }
    slots.resize(std::min<std::size_t>(slots.size(), count));
    const std::optional<CK_SLOT_ID> chosen = ChosenTokenSlot();
    for (const CK_SLOT_ID slot : slots) {
        if (chosen && slot != *chosen) {
            continue;
        }
        CK_TOKEN_INFO info{};
        if (context.functionList->C_GetTokenInfo(slot, &info) == CKR_OK) {
            present.emplace(slot, FieldText(info.serialNumber, sizeof info.serialNumber));
        }
    }
    return present;
}

void RunWait(const Arguments& args, Value& report) {
    const bool removed = args.has("--removed");
    double timeout = -1;
    if (args.has("--timeout")) {
        try {
            timeout = std::stod(args.get("--timeout"));
        } catch (const std::exception&) {
            throw Error(kExitUsage, "--timeout needs a number of seconds");
        }
    }
    TokenContext context;
    if (!LoadMiddleware(context)) {
        throw Error(kExitNoToken, NoTokenText());
    }
    const auto start = std::chrono::steady_clock::now();
    const auto before = PresentTokens(context);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto now = PresentTokens(context);
        const auto& from = removed ? before : now;
        const auto& other = removed ? now : before;
        for (const auto& token : from) {
            if (other.count(token) == 0) {
                report.add("event", removed ? "removed" : "inserted");
                report.add("slot", static_cast<long long>(token.first));
                report.add("serial", token.second);
                return;
            }
        }
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
        if (timeout >= 0 && waited.count() >= timeout) {
            throw Error(kExitNoToken,
                        removed ? "no token was removed in time" : "no token was inserted in time");
        }
    }
}

} // namespace

const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {"info", {}, {}, 0, 0, RunInfo},
        {"change-pin", {"--pin-file", "--new-pin-file"}, {}, 0, 0, RunChangePin},
        {"change-so-pin", {"--so-pin-file", "--new-so-pin-file"}, {}, 0, 0, RunChangeSoPin},
        {"unblock", {"--so-pin-file", "--new-pin-file"}, {}, 0, 0, RunUnblock},
        {"init", {"--label", "--so-tries", "--user-tries", "--so-pin-file", "--pin-file"}, {}, 0, 0, RunInit},
        {"rename", {}, {}, 1, 1, RunRename},
        {"unlock-code", {"--challenge", "--so-pin-file"}, {}, 0, 0, RunUnlockCode},
        {"list", {"--pin-file"}, {}, 0, 0, RunList},
        {"show-cert", {"--container", "--pin-file"}, {}, 0, 0, RunShowCert},
        {"install-cert", {"--pin-file"}, {}, 1, 1, RunInstallCert},
        {"import-pfx", {"--pin-file", "--pfx-password-file"}, {}, 1, 1, RunImportPfx},
        {"delete", {"--container", "--what", "--pin-file"}, {}, 0, 0, RunDelete},
        {"export-cert", {"--container", "-o", "--pin-file"}, {"--pem"}, 0, 0, RunExportCert},
        {"gen-csr",
         {"--cn", "--o", "--ou", "--l", "--s", "--c", "--e", "--tax-code", "--cmnd", "--cccd", "--bits",
          "--usage", "--out", "--pin-file"},
         {"--der"},
         0,
         0,
         RunGenCsr},
        {"wait", {"--timeout"}, {"--removed"}, 0, 0, RunWait},
    };
    return commands;
}

} // namespace cli
