// The vendor entries in standard calls, and the watch on PIN refusals that the counter entry needs.
#include "base/latin1.h"
#include "bridge/bridge.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

namespace {

constexpr std::size_t kLabelSize = sizeof(CK_TOKEN_INFO{}.label);
// Standard tokens keep their retry limits to themselves; this stands for "not known" in the record.
constexpr std::uint8_t kLimitNotKnown = 0;
// The tries left of a PIN whose flags say neither locked nor final try: more than one, how many the
// token does not say.
constexpr std::uint8_t kTriesNotKnown = 0xFF;

bool IsPinRefusal(CK_RV rv) {
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED;
}

// What the flags tell of a PIN's tries left: 0 when locked, 1 at the final try, else nothing.
std::optional<std::uint8_t> TriesLeft(CK_FLAGS flags, CK_FLAGS locked, CK_FLAGS finalTry) {
    if ((flags & locked) != 0) {
        return 0;
    }
    if ((flags & finalTry) != 0) {
        return 1;
    }
    return std::nullopt;
}

CK_UTF8CHAR_PTR Utf8(const char* text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}

} // namespace

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    return WithTarget([&](CK_FUNCTION_LIST& f) {
        const CK_RV rv = f.C_Login(session, user, pin, length);
        if (IsPinRefusal(rv)) {
            NoteRefusedPin(user == CKU_SO ? PinKind::So : PinKind::User);
        }
        return rv;
    });
}

CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLength) {
    return WithTarget([&](CK_FUNCTION_LIST& f) {
        const CK_RV rv = f.C_SetPIN(session, oldPin, oldLength, newPin, newLength);
        if (IsPinRefusal(rv)) {
            // C_SetPIN changes the PIN of whoever is logged in on the session, the user's when nobody is.
            CK_SESSION_INFO info{};
            const bool so = f.C_GetSessionInfo(session, &info) == CKR_OK && info.state == CKS_RW_SO_FUNCTIONS;
            NoteRefusedPin(so ? PinKind::So : PinKind::User);
        }
        return rv;
    });
}

CK_RV InitTokenFromBlock(CK_SLOT_ID slot, TokenInitParams* params) {
    return WithTarget([&](CK_FUNCTION_LIST& f) -> CK_RV {
        if (params == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        TokenInitParams p;
        std::memcpy(&p, params, sizeof p); // the block is packed; read it as a whole
        if (p.label == nullptr || p.soPin == nullptr || p.userPin == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        // The block's texts are 8-bit, each byte the character of the same value; the label field is
        // UTF-8 padded with blanks. A label that does not fit is refused whole, never cut.
        std::string label = Latin1ToUtf8(p.label);
        if (label.size() > kLabelSize) {
            return CKR_ARGUMENTS_BAD;
        }
        label.resize(kLabelSize, ' ');
        // The block has one SO PIN: the token's current one, which a module asks for before it wipes
        // an initialised token, and the new one.
        CK_RV rv = f.C_InitToken(slot, Utf8(p.soPin), std::strlen(p.soPin), Utf8(label.c_str()));
        if (rv != CKR_OK) {
            return rv;
        }
        CK_SESSION_HANDLE session = 0;
        if ((rv = f.C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session)) !=
            CKR_OK) {
            return rv;
        }
        rv = f.C_Login(session, CKU_SO, Utf8(p.soPin), std::strlen(p.soPin));
        if (rv == CKR_OK) {
            rv = f.C_InitPIN(session, Utf8(p.userPin), std::strlen(p.userPin));
            f.C_Logout(session);
        }
        f.C_CloseSession(session);
        // The retry limits and memory sizes have no standard call; the module keeps its own.
        return rv;
    });
}

CK_RV SetTokenLabel(CK_SLOT_ID, CK_ULONG, void*, void*, const char*) {
    // The standard renames a token only by wiping it, which is not what a rename asks for.
    return WithTarget([](CK_FUNCTION_LIST&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV GetPinCounters(CK_SLOT_ID slot, PinCounters* counters) {
    return WithTarget([&](CK_FUNCTION_LIST& f) -> CK_RV {
        if (counters == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        CK_TOKEN_INFO info{};
        if (const CK_RV rv = f.C_GetTokenInfo(slot, &info); rv != CKR_OK) {
            return rv;
        }
        const auto user = TriesLeft(info.flags, CKF_USER_PIN_LOCKED, CKF_USER_PIN_FINAL_TRY);
        const auto so = TriesLeft(info.flags, CKF_SO_PIN_LOCKED, CKF_SO_PIN_FINAL_TRY);
        // The caller reads the tries of the PIN it just had refused; when the flags give no number for
        // it, the read fails rather than show a number the token did not give.
        if (!(LastRefusedPin() == PinKind::So ? so : user)) {
            return CKR_FUNCTION_FAILED;
        }
        *counters = PinCounters{};
        counters->soMaxTries = kLimitNotKnown;
        counters->soTriesLeft = so.value_or(kTriesNotKnown);
        counters->userMaxTries = kLimitNotKnown;
        counters->userTriesLeft = user.value_or(kTriesNotKnown);
        return CKR_OK;
    });
}

} // namespace bridge
