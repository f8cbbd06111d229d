// The vendor's auxiliary entries: initialisation from one parameter block, the label, the PIN counters.
#include "base/latin1.h"
#include "base/utf.h"
#include "softtoken/crypto.h"
#include "softtoken/module.h"
#include "softtoken/pin.h"

#include <cstring>

namespace softtoken {
namespace {

constexpr std::size_t kLabelSize = 32;

} // namespace

CK_RV AuxInitToken(ModuleState& m, CK_SLOT_ID id, const TokenInitParams* params) {
    if (params == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    TokenInitParams p;
    std::memcpy(&p, params, sizeof p); // the block is packed; read it as a whole
    if (p.fixed1 != kTokenInitFixed1 || p.fixed2 != kTokenInitFixed2 || p.fixed9 != kTokenInitFixed9 ||
        p.fixed0 != 0 || p.fixed16 != kTokenInitFixed16 || p.fixed8 != kTokenInitFixed8) {
        return CKR_ARGUMENTS_BAD;
    }
    if (p.label == nullptr || p.soPin == nullptr || p.userPin == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // A limit of 0 would lock a PIN before its first use.
    if (p.soMaxTries == 0 || p.userMaxTries == 0) {
        return CKR_ARGUMENTS_BAD;
    }
    // The block carries 8-bit text in which every byte is the character of the same value.
    const std::string label = Latin1ToUtf8(p.label);
    if (label.size() > kLabelSize) {
        return CKR_ARGUMENTS_BAD;
    }
    Slot* slot = nullptr;
    Token* token = nullptr;
    if (CK_RV rv = UsableToken(m, id, slot, token); rv != CKR_OK) {
        return rv;
    }
    if (m.sessions.Count(m.slots.IndexOf(*slot), false) != 0) {
        return CKR_SESSION_EXISTS;
    }
    const SecureBytes soPin{std::string_view(p.soPin)};
    const SecureBytes userPin{std::string_view(p.userPin)};
    const TokenRecord& current = token->record();
    for (const SecureBytes* pin : {&soPin, &userPin}) {
        if (pin->size() < current.minPinLen || pin->size() > current.maxPinLen) {
            return CKR_PIN_LEN_RANGE;
        }
    }
    return token->Mutate(0, [&](RecordEdit& r) -> Change {
        const Bytes tokenKey = RandomBytes(kKeySize);
        r.so = MakePinRecord(soPin.view(), tokenKey, p.soMaxTries, TokenKeyWrapContext(r.serial, true));
        r.user =
            MakePinRecord(userPin.view(), tokenKey, p.userMaxTries, TokenKeyWrapContext(r.serial, false));
        r.ClearObjects();
        r.label = label;
        r.publicMemory = p.publicMemorySize;
        r.privateMemory = p.privateMemorySize;
        r.initialized = true;
        ++r.generation;
        return CKR_OK;
    });
}

CK_RV AuxSetTokenLabel(ModuleState& m, CK_SLOT_ID id, CK_ULONG mode, const char* utf8Label) {
    if (mode != kSetLabelMode || utf8Label == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const std::string_view label(utf8Label, ::strnlen(utf8Label, kLabelSize + 1));
    // Longer than the label field: refused whole, never cut, least of all inside a character.
    if (label.size() > kLabelSize || !IsValidUtf8(label)) {
        return CKR_ARGUMENTS_BAD;
    }
    Slot* slot = nullptr;
    Token* token = nullptr;
    if (CK_RV rv = UsableToken(m, id, slot, token); rv != CKR_OK) {
        return rv;
    }
    const std::string text(label);
    return token->Mutate(0, [&](RecordEdit& r) -> Change {
        r.label = text;
        return CKR_OK;
    });
}

CK_RV AuxGetPinCounters(ModuleState& m, CK_SLOT_ID id, PinCounters* counters) {
    if (counters == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    Slot* slot = nullptr;
    Token* token = nullptr;
    if (CK_RV rv = UsableToken(m, id, slot, token); rv != CKR_OK) {
        return rv;
    }
    const TokenRecord& r = token->record();
    PinCounters out{};
    out.soMaxTries = r.so.maxTries;
    out.soTriesLeft = r.so.set ? r.so.triesLeft : 0;
    out.userMaxTries = r.user.maxTries;
    out.userTriesLeft = r.user.set ? r.user.triesLeft : 0;
    std::memcpy(counters, &out, sizeof out);
    return CKR_OK;
}

} // namespace softtoken
