// ixa-admin info: the token's information, as the token information page shows it, and its PIN state.
#include "admin/token_choice.h"
#include "admin/token_texts.h"
#include "base/utf.h"
#include "cli/command_support.h"
#include "token/operations.h"

namespace cli {

namespace {

std::string Utf8(const std::u16string& text) {
    return Utf16ToUtf8(text);
}

} // namespace

// No PIN is asked for and no login is made: everything here comes from the token information and
// the PIN counters.
void RunInfo(const Arguments&, Value& report) {
    TokenContext context;
    CK_TOKEN_INFO info{};
    OpenToken(context, info);
    report.add("slot", static_cast<long long>(context.firstSlot()));
    // Drops exactly one leading character, so the constant must not be empty, as substr(1) would
    // then throw.
    report.add("chipset", Utf8(std::u16string(kChipsetText).substr(1))); // the page's text without its indent
    report.add("label", Utf8(TokenLabelText(info.label)));
    // The serial as scripts name the token with --serial: without the blanks that pad it.
    report.add("serial", Utf8(Utf8ToUtf16Replacing(TokenSerial(info))));
    // PKCS#11 text fields have a fixed length, are padded with blanks and have no terminating
    // zero, so the size has to be passed along.
    report.add("manufacturer", Utf8(PaddedFieldText(info.manufacturerID, sizeof info.manufacturerID)));
    report.add("model", Utf8(PaddedFieldText(info.model, sizeof info.model)));
    // What names this token to any PKCS#11 program, and to --token.
    report.add("uri", p11::FormatUri(TokenUri(info)));
    // Public and private memory are added into one figure, here and for the free memory below.
    report.add("totalMemory",
               static_cast<long long>(SignedSum(info.ulTotalPublicMemory, info.ulTotalPrivateMemory)));
    report.add("freeMemory",
               static_cast<long long>(SignedSum(info.ulFreePrivateMemory, info.ulFreePublicMemory)));
    report.add("maxPinLength", static_cast<long long>(SignedCount(info.ulMaxPinLen)));
    report.add("minPinLength", static_cast<long long>(SignedCount(info.ulMinPinLen)));
    report.add("hardwareVersion", Utf8(VersionText(info.hardwareVersion)));
    report.add("firmwareVersion", Utf8(VersionText(info.firmwareVersion)));
    report.add("initialized", (info.flags & CKF_TOKEN_INITIALIZED) != 0);
    report.add("userPinInitialized", (info.flags & CKF_USER_PIN_INITIALIZED) != 0);

    Value user;
    Value so;
    // The SO's counters come before the user's in the call, and within each pair the limit comes
    // before the tries left. All four have the same type, so the compiler would not notice a swap.
    std::uint8_t soLimit = 0, soLeft = 0, userLimit = 0, userLeft = 0;
    // If the counters can't be read, these members are left out and the command goes on. Reporting
    // the zeros they start with would look like a PIN with no tries left.
    if (GetPinCounters(context, soLimit, soLeft, userLimit, userLeft) == kStatusOk) {
        user.add("triesLeft", static_cast<long long>(userLeft));
        user.add("maxTries", static_cast<long long>(userLimit));
        so.add("triesLeft", static_cast<long long>(soLeft));
        so.add("maxTries", static_cast<long long>(soLimit));
    }
    // The flags come from the token information read at the start, so they are reported even when
    // the counters are missing. For a script that can't find triesLeft they are the remaining sign
    // of a locked PIN.
    user.add("locked", (info.flags & CKF_USER_PIN_LOCKED) != 0);
    user.add("finalTry", (info.flags & CKF_USER_PIN_FINAL_TRY) != 0);
    user.add("toBeChanged", (info.flags & CKF_USER_PIN_TO_BE_CHANGED) != 0);
    so.add("locked", (info.flags & CKF_SO_PIN_LOCKED) != 0);
    so.add("finalTry", (info.flags & CKF_SO_PIN_FINAL_TRY) != 0);
    so.add("toBeChanged", (info.flags & CKF_SO_PIN_TO_BE_CHANGED) != 0);
    report.add("userPin", std::move(user));
    report.add("soPin", std::move(so));
}

} // namespace cli
