// ixa-admin unlock-code: the unlock code page, which needs no token.
#include "text/unlock_code.h"

#include "base/utf.h"
#include "cli/command_support.h"

namespace cli {

// The challenge is checked before the SO PIN is read, so a line without one fails before any
// secret is asked for.
void RunUnlockCode(const Arguments& args, Value& report) {
    const std::string challenge = args.get("--challenge");
    if (challenge.empty()) {
        throw Error(kExitUsage, Text(LangKey::kEnterChallenge));
    }
    const SecureText soPin = ReadSecretText(args, kSoPin);
    // An empty PIN stops here and does not reach MakeUnlockCode.
    if (soPin.size() == 0) {
        throw Error(kExitUsage, Text(LangKey::kEnterUnlockSoPin));
    }
    const UnlockCodeResult result = MakeUnlockCode(soPin.view(), Utf8ToUtf16Bytewise(challenge));
    if (result.status == UnlockCodeStatus::MessageTooLong) {
        throw OutcomeError(UnlockCodeTooLongOutcome(),
                           "The SO PIN and the challenge together may have at most %u characters.");
    }
    // Must follow the length test above: whatever is neither Ok nor too long ends in this one
    // message, and result.code is read only after Ok.
    if (result.status != UnlockCodeStatus::Ok) {
        throw Error(kExitRefused, Text(LangKey::kCliProgramKeyUnusable));
    }
    report.add("unlockCode", Utf16ToUtf8(result.code));
}

} // namespace cli
