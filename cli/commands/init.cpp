// ixa-admin init: the initialise token page, with a question before it wipes the token.
#include "admin/token_texts.h"
#include "base/utf.h"
#include "cli/command_support.h"
#include "text/visible_text.h"
#include "token/operations.h"

#include <unistd.h>

namespace cli {

namespace {

std::string FillEveryFieldText() {
    return Text(LangKey::kFillEveryField);
}

// A retry limit as the initialise page takes it: decimal digits only, then its low 8 bits. A value
// above 255 would silently become another limit, so the tool refuses it instead.
std::uint8_t RetryLimit(const Arguments& args, const std::string& option) {
    const std::string text = args.get(option, "8");
    if (text.empty()) {
        throw Error(kExitUsage, FillEveryFieldText());
    }
    if (!IsDecimalDigits(std::string_view(text))) {
        throw Error(kExitUsage, Text(LangKey::kRetryLimitDigits));
    }
    if (text.size() > 3 || std::stoi(text) > 255) {
        throw Error(kExitUsage, Text(LangKey::kCliAtMost255, {option}));
    }
    return static_cast<std::uint8_t>(std::stoi(text));
}

} // namespace

void RunInit(const Arguments& args, Value& report) {
    const std::string label = args.get("--label", "Ixa Token v1.0");
    if (label.empty()) {
        throw Error(kExitUsage, FillEveryFieldText());
    }
    const std::uint8_t soTries = RetryLimit(args, "--so-tries");
    const std::uint8_t userTries = RetryLimit(args, "--user-tries");
    if (!args.yes && !::isatty(STDIN_FILENO)) {
        throw Error(kExitUsage, Text(LangKey::kCliInitNeedsYes));
    }

    TokenContext context;
    CK_TOKEN_INFO info{};
    OpenToken(context, info);
    const SecureText soPin = ReadSecretText(args, kInitSoPin);
    const SecureText userPin = ReadSecretText(args, kInitUserPin);
    if (soPin.size() == 0 || userPin.size() == 0) {
        throw Error(kExitUsage, FillEveryFieldText());
    }
    CheckPinLengths(info, {&soPin, &userPin});
    // The question goes to the terminal, so the token's label and serial are shown with visible escapes.
    if (!args.yes &&
        !Confirmed(Text(LangKey::kCliInitQuestion, {VisibleText(Utf16ToUtf8(TokenLabelText(info.label))),
                                                    VisibleText(TokenSerial(info))}))) {
        throw Error(kExitUsage, Text(LangKey::kCliNotInitialised));
    }

    const TokenStatus status =
        InitializeToken(context, Utf8ToUtf16Bytewise(label), soPin.view(), userPin.view(),
                        static_cast<std::uint32_t>(info.ulTotalPrivateMemory),
                        static_cast<std::uint32_t>(info.ulTotalPublicMemory), soTries, userTries);
    if (status == kStatusUnencodableText) {
        throw Error(kExitRefused, Text(LangKey::kInitCharacters));
    }
    if (status != kStatusOk) {
        throw Error(kExitRefused, Text(LangKey::kCliInitRefused), status);
    }
    report.add("message", Text(LangKey::kTokenInitialised));
    report.add("label", label);
    report.add("soMaxTries", static_cast<long long>(soTries));
    report.add("userMaxTries", static_cast<long long>(userTries));
}

} // namespace cli
