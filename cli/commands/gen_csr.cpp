// ixa-admin gen-csr: the certificates page's key generation with its certificate request, or the request
// for the key pair of a container (--container).
#include "base/file_writer.h"
#include "base/utf.h"
#include "cli/cause_texts.h"
#include "cli/command_support.h"
#include "csp/certificate_request.h"
#include "csp/key_request_text.h"

namespace cli {

namespace {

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
            throw Error(kExitUsage, Text(LangKey::kCliOneNumber));
        }
        subject.idKind = kind;
        subject.idValue = args.get(option);
    }

    if (args.has("--container")) {
        // The key is there already: its size and usage are the ones it was made with.
        if (args.has("--bits") || args.has("--usage")) {
            throw Error(kExitUsage, Text(LangKey::kCliContainerOrNewKey));
        }
        request.container = args.get("--container");
        if (request.container.empty()) {
            throw Error(kExitUsage, Text(LangKey::kCliContainerNeedsName));
        }
    }
    const std::string bits = args.get("--bits", "2048");
    if (bits != "2048" && bits != "3072" && bits != "4096") {
        throw Error(kExitUsage, Utf16ToUtf8(KeyRequestOutcomeText(kCspBadKeySize, request)));
    }
    request.bits = static_cast<unsigned>(std::stoul(bits));
    const std::string usage = args.get("--usage", "sign");
    if (usage != "sign" && usage != "sign+exchange") {
        throw Error(kExitUsage, Text(LangKey::kCliUsageValues, {usage}));
    }
    request.usage = usage == "sign" ? KeyUsageChoice::Signature : KeyUsageChoice::SignatureAndExchange;
    request.format = args.has("--der") ? RequestFormat::Der : RequestFormat::Pem;
    request.path = args.get("--out");
    if (request.path.empty()) {
        throw Error(kExitUsage, Text(LangKey::kCliGenCsrNeedsOut));
    }
    if (const SubjectField field = CheckRequestSubject(subject); field != SubjectField::None) {
        CommandError error = Error(kExitUsage, Utf16ToUtf8(KeyRequestOutcomeText(kCspBadSubject, request)));
        error.details.add("field", SubjectFieldName(field, subject.idKind));
        throw error;
    }
    return request;
}

} // namespace

void RunGenCsr(const Arguments& args, Value& report) {
    const KeyRequest request = GenCsrRequest(args);
    TokenContext context;
    OpenAndLogIn(args, context);

    // The provider's session shares the login just made.
    TokenProvider provider;
    if (provider.Open() != kCspOk) {
        throw Error(kExitNoToken, Text(LangKey::kNoToken));
    }
    KeyRequestResult result;
    const CspResult outcome = GenerateKeyAndRequest(provider, request, result);
    const std::string message = Utf16ToUtf8(KeyRequestOutcomeText(outcome, request));
    if (outcome == kCspOk) {
        report.add("message", message);
        report.add("container", result.container);
        report.add("file", request.path);
        report.add("format", request.format == RequestFormat::Pem ? "PEM" : "DER");
        if (request.container.empty()) {
            report.add("bits", static_cast<long long>(request.bits));
            report.add("usage", request.usage == KeyUsageChoice::Signature ? "sign" : "sign+exchange");
        } else {
            report.add("newKey", false);
        }
        return;
    }
    if (outcome == kCspNoSuchContainer || outcome == kCspNoKeyOfSpec) {
        throw Error(kExitRefused,
                    message + " (" + Text(LangKey::kCliNoPrivateKeyIn, {request.container}) + ")");
    }
    // Our own refusals are no answer of the token's: they get no CK_RV name.
    const std::optional<CK_RV> rv =
        outcome < CKR_VENDOR_DEFINED ? std::optional<CK_RV>(outcome) : std::nullopt;
    switch (KeyRequestOutcomeKey(outcome, request)) {
    case LangKey::kRequestFileNotWritten: {
        // The window's text names the file; the cause is what stands there now.
        const std::string cause = WriteFailureText(CheckWritableTarget(request.path));
        throw Error(kExitFile, cause.empty() ? message : message + " (" + cause + ")");
    }
    case LangKey::kRequestTokenRemoved:
        throw Error(kExitNoToken, message, rv);
    default:
        throw Error(kExitRefused, message, rv);
    }
}

} // namespace cli
