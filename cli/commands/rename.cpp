// ixa-admin rename: the change token name page.
#include "admin/token_texts.h"
#include "base/utf.h"
#include "cli/command_support.h"
#include "token/operations.h"

namespace cli {

void RunRename(const Arguments& args, Value& report) {
    const std::string label = args.positional.empty() ? std::string() : args.positional.front();
    if (label.empty()) {
        throw Error(kExitUsage, Text(LangKey::kEnterTokenName));
    }
    TokenContext context;
    CK_TOKEN_INFO info{};
    OpenToken(context, info);
    const TokenStatus status = SetTokenLabel(context, Utf8ToUtf16Bytewise(label));
    if (status != kStatusOk) {
        throw Error(kExitRefused, Text(LangKey::kCliNameRefused), status);
    }
    report.add("message", Text(LangKey::kTokenNameChanged));
    // The name as the token now reports it, as the page shows it after the change.
    if (GetFirstTokenInfo(context, info)) {
        report.add("label", Utf16ToUtf8(TokenLabelText(info.label)));
    }
}

} // namespace cli
