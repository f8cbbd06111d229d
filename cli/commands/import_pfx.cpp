// ixa-admin import-pfx: the certificates page's PFX/P12 import.
#include "cli/command_support.h"
#include "csp/pfx_import.h"

#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

namespace cli {

namespace {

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

} // namespace

void RunImportPfx(const Arguments& args, Value& report) {
    const std::string path = args.positional.front();
    const std::string failed = Text(LangKey::kPfxNotImported);
    CheckInputFile(path, kPfxMaxFileSize, failed);
    TokenContext context;
    CK_TOKEN_INFO info{};
    OpenToken(context, info);
    const SecureText pin = ReadSecretText(args, kUserPin);
    LogIn(context, info, pin);
    const SecureText password = ReadSecretText(args, kPfxPassword);

    std::string errorText;
    std::uint32_t errorCode = 0;
    bool imported = false;
    PfxImportResult result;
    {
        const QuietStdout quiet;
        imported = ImportPfxToToken(errorText, errorCode, pin.view(), path, password.view(), &result);
    }
    if (imported) {
        // Run again after a cut, the import completes the container the key is in and writes nothing twice.
        report.add("message", result.existing && result.created.empty() ? Text(LangKey::kCliAlreadyOnToken)
                                                                        : Text(LangKey::kPfxImported));
        report.add("container", result.container);
        report.add("completed", result.existing);
        Value written = Value::Array();
        for (const ContainerPart part : result.created) {
            written.push(Value::String(part == ContainerPart::kPublicKey    ? "public"
                                       : part == ContainerPart::kPrivateKey ? "private"
                                                                            : "cert"));
        }
        report.add("written", std::move(written));
        return;
    }
    if (errorCode == kPfxWrongPassword) {
        throw Error(kExitFile, Text(LangKey::kPfxWrongPassword));
    }
    CommandError error = Error(kExitRefused, failed);
    if (errorCode == kPfxIterationsTooHigh) {
        error.message += " (" +
                         Text(LangKey::kCliPfxIterations,
                              {std::to_string(kPfxMaxIterations), std::to_string(kPfxMaxTotalIterations)}) +
                         ")";
    } else if (errorCode == kPfxKeyUnusable) {
        error.message += " (" + Text(LangKey::kCliPfxKeyUnusable) + ")";
    } else if (errorCode == CKR_DEVICE_MEMORY) {
        error.message += " (" + Text(LangKey::kCliTokenFull) + ")";
    }
    if (IsPfxFileCode(errorCode)) {
        error.exitCode = kExitFile;
    } else if (errorCode != 0 && errorCode < 0x100) {
        error.rv = errorCode;
    }
    if (!errorText.empty()) {
        error.details.add("detail", errorText);
    }
    throw error;
}

} // namespace cli
