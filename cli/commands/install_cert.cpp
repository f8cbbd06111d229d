// ixa-admin install-cert: the certificates page's "install a certificate from a file".
#include "cli/command_support.h"
#include "csp/install_certificate.h"

namespace cli {

// Needs at least one positional word, as front() on an empty list is undefined; Parse refuses a
// line with fewer words than the command's minimum.
void RunInstallCert(const Arguments& args, Value& report) {
    const std::string path = args.positional.front();
    const std::string failed = Text(LangKey::kCertificateNotInstalled);
    // The file is checked before the token is opened and logged in to. A name without the
    // extension skips this check and goes on to InstallCertificateFile, whose result picks the
    // message.
    if (HasCerExtension(path)) {
        CheckInputFile(path, kInstallMaxFileSize, failed);
    }
    TokenContext context;
    OpenAndLogIn(args, context);
    CK_RV refusal = CKR_OK;
    bool unchanged = false;
    const std::uint8_t result = InstallCertificateFile(path, context, &refusal, &unchanged);
    if (result == kInstallAccepted) {
        // Run again after a cut, or by a script that cannot know: the certificate stands once, as asked.
        if (unchanged) {
            report.add("message", Text(LangKey::kCliAlreadyAttached));
            report.add("unchanged", true);
        } else {
            report.add("message", Text(LangKey::kCertificateInstalled));
        }
        return;
    }
    // The exit status tells a script where to look: kExitFile for a problem with the file itself,
    // kExitRefused for one with the token or its keys.
    switch (result) {
    case kInstallNotCerFile:
        throw Error(kExitFile, failed + " (" + Text(LangKey::kCliNameEndsInCer) + ")");
    case kInstallUnreadable:
        throw Error(kExitFile, failed + " (" + Text(LangKey::kCliCannotRead, {path}) + ")");
    case kInstallNotCertificate:
        throw Error(kExitFile, failed + " (" + Text(LangKey::kCliNoCertificateInFile) + ")");
    case kInstallNoKeyAccepted:
        throw Error(kExitRefused, failed + " (" + Text(LangKey::kCliNoKeyForCertificate) + ")");
    case kInstallTokenRefused:
        // CKR_DEVICE_MEMORY is how PKCS#11 reports a token with no room left, so it gets words of
        // its own; other codes are passed on with the general message.
        if (refusal == CKR_DEVICE_MEMORY) {
            throw Error(kExitRefused, failed + " (" + Text(LangKey::kCliTokenFull) + ")", refusal);
        }
        throw Error(kExitRefused, failed, refusal);
    default:
        throw Error(kExitRefused, failed);
    }
}

} // namespace cli
