#include "token/operations.h"

#include "base/latin1.h"
#include "base/utf.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace {

bool HasTables(const TokenContext& context) {
    return context.functionList != nullptr && context.auxFunctionList != nullptr;
}

bool HasSlot(const TokenContext& context) {
    return HasTables(context) && !context.slotList.empty();
}

CK_UTF8CHAR* PinBytes(SecureBytes& pin) {
    return reinterpret_cast<CK_UTF8CHAR*>(pin.data());
}

} // namespace

TokenStatus StatusFromRv(CK_RV rv) {
    if (rv == CKR_OK) {
        return kStatusOk;
    }
    const auto low = static_cast<TokenStatus>(rv & 0xFF);
    if (low == kStatusOk || low == kStatusUnencodableText) {
        return kStatusOtherFailure;
    }
    return low;
}

TokenStatus LoginUser(TokenContext& context, std::u16string_view pin) {
    SecureBytes pinBytes;
    if (!ToLatin1(pin, pinBytes)) {
        return kStatusUnencodableText;
    }
    if (!HasTables(context)) {
        return kStatusOtherFailure;
    }
    CK_FUNCTION_LIST& f = *context.functionList;
    f.C_Logout(context.session);
    const CK_RV rv = f.C_Login(context.session, CKU_USER, PinBytes(pinBytes), pinBytes.size());
    return rv == CKR_USER_ALREADY_LOGGED_IN ? kStatusOk : StatusFromRv(rv);
}

bool Logout(TokenContext& context) {
    if (context.session == 0) {
        return false;
    }
    if (context.functionList != nullptr) {
        context.functionList->C_Logout(context.session);
    }
    return true;
}

TokenStatus ChangeUserPin(TokenContext& context, std::u16string_view oldPin, std::u16string_view newPin) {
    SecureBytes oldBytes;
    SecureBytes newBytes;
    if (!ToLatin1(oldPin, oldBytes) || !ToLatin1(newPin, newBytes)) {
        return kStatusUnencodableText;
    }
    if (!HasTables(context)) {
        return kStatusOtherFailure;
    }
    return StatusFromRv(context.functionList->C_SetPIN(context.session, PinBytes(oldBytes), oldBytes.size(),
                                                       PinBytes(newBytes), newBytes.size()));
}

TokenStatus ChangeSoPin(TokenContext& context, std::u16string_view oldSoPin, std::u16string_view newSoPin) {
    SecureBytes oldBytes;
    SecureBytes newBytes;
    if (!ToLatin1(oldSoPin, oldBytes) || !ToLatin1(newSoPin, newBytes)) {
        return kStatusUnencodableText;
    }
    if (!HasTables(context)) {
        return kChangeSoPinLoginRefused;
    }
    CK_FUNCTION_LIST& f = *context.functionList;

    CK_RV rv = f.C_Login(context.session, CKU_SO, PinBytes(oldBytes), oldBytes.size());
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        // Someone (the SO, or the user) is logged in already: start over so the old SO PIN given
        // here is really checked.
        f.C_Logout(context.session);
        rv = f.C_Login(context.session, CKU_SO, PinBytes(oldBytes), oldBytes.size());
        if (rv != CKR_OK) {
            return kChangeSoPinReloginFailed;
        }
    } else if (rv != CKR_OK) {
        return kChangeSoPinLoginRefused;
    }

    return StatusFromRv(f.C_SetPIN(context.session, PinBytes(oldBytes), oldBytes.size(), PinBytes(newBytes),
                                   newBytes.size()));
}

TokenStatus UnblockUserPin(TokenContext& context, std::u16string_view soPin, std::u16string_view newUserPin) {
    SecureBytes soBytes;
    SecureBytes userBytes;
    if (!ToLatin1(soPin, soBytes) || !ToLatin1(newUserPin, userBytes)) {
        return kStatusUnencodableText;
    }
    if (!HasTables(context)) {
        return kUnblockLoginRefused;
    }
    CK_FUNCTION_LIST& f = *context.functionList;

    const CK_RV rv = f.C_Login(context.session, CKU_SO, PinBytes(soBytes), soBytes.size());
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        return kUnblockLoginRefused;
    }
    if (f.C_InitPIN(context.session, PinBytes(userBytes), userBytes.size()) != CKR_OK) {
        return kUnblockInitPinFailed;
    }
    return kStatusOk;
}

TokenStatus GetPinCounters(TokenContext& context, std::uint8_t& soMaxTries, std::uint8_t& soTriesLeft,
                           std::uint8_t& userMaxTries, std::uint8_t& userTriesLeft) {
    if (!HasTables(context)) {
        return kCountersSlotQueryFailed;
    }
    // A list of its own: the counters are read for whatever token is first now, not for the slot
    // the session was opened on.
    std::vector<CK_SLOT_ID> slots;
    const std::uint8_t read = ReadTokenSlots(*context.functionList, slots);
    if (read == kSessionNoToken || (read == kSessionOpen && slots.empty())) {
        return kCountersNoToken;
    }
    if (read != kSessionOpen) {
        return kCountersSlotQueryFailed;
    }
    CK_SLOT_ID slot = slots.front();
    const std::optional<TokenIdentity> bound = BoundToken();
    if (const std::optional<CK_SLOT_ID> chosen =
            bound ? std::optional<CK_SLOT_ID>(bound->slot) : ChosenTokenSlot()) {
        if (std::find(slots.begin(), slots.end(), *chosen) == slots.end()) {
            return kCountersNoToken;
        }
        slot = *chosen;
    }

    PinCounters counters;
    std::memset(&counters, 0, sizeof counters);
    if (context.auxFunctionList->E_GetPinCounters(slot, &counters) != CKR_OK) {
        return kCountersEntryFailed;
    }
    soMaxTries = counters.soMaxTries;
    soTriesLeft = counters.soTriesLeft;
    userMaxTries = counters.userMaxTries;
    userTriesLeft = counters.userTriesLeft;
    return kStatusOk;
}

TokenStatus SetTokenLabel(TokenContext& context, std::u16string_view label) {
    std::string utf8;
    if (!ToUtf8(label, utf8)) {
        return kStatusUnencodableText;
    }
    if (!HasSlot(context)) {
        return kStatusOtherFailure;
    }
    return StatusFromRv(context.auxFunctionList->E_SetTokenLabel(context.firstSlot(), kSetLabelMode, nullptr,
                                                                 nullptr, utf8.c_str()));
}

bool GetFirstTokenInfo(TokenContext& context, CK_TOKEN_INFO& info) {
    if (!HasSlot(context)) {
        return false;
    }
    return context.functionList->C_GetTokenInfo(context.firstSlot(), &info) == CKR_OK;
}

TokenStatus InitializeToken(TokenContext& context, std::u16string_view label, std::u16string_view soPin,
                            std::u16string_view userPin, std::uint32_t privateMemorySize,
                            std::uint32_t publicMemorySize, std::uint8_t soMaxTries,
                            std::uint8_t userMaxTries) {
    SecureBytes labelBytes;
    SecureBytes soBytes;
    SecureBytes userBytes;
    if (!ToLatin1(label, labelBytes) || !ToLatin1(soPin, soBytes) || !ToLatin1(userPin, userBytes)) {
        return kStatusUnencodableText;
    }
    if (!HasSlot(context)) {
        return kStatusOtherFailure;
    }

    // Every byte not set below must be 0, padding and reserved fields included.
    TokenInitParams params;
    std::memset(&params, 0, sizeof params);
    params.fixed1 = kTokenInitFixed1;
    params.fixed2 = kTokenInitFixed2;
    params.label = labelBytes.c_str();
    params.soPin = soBytes.c_str();
    params.userPin = userBytes.c_str();
    params.soMaxTries = soMaxTries;
    params.userMaxTries = userMaxTries;
    params.fixed9 = kTokenInitFixed9;
    params.publicMemorySize = publicMemorySize;
    params.privateMemorySize = privateMemorySize;
    params.fixed16 = kTokenInitFixed16;
    params.fixed8 = kTokenInitFixed8;

    const CK_SLOT_ID slot = context.firstSlot();
    context.functionList->C_CloseAllSessions(slot);
    context.session = 0;
    const CK_RV rv = context.auxFunctionList->E_InitToken(slot, &params);
    return StatusFromRv(rv);
}

bool IsDecimalDigits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool IsDecimalDigits(std::u16string_view text) {
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return true;
}
