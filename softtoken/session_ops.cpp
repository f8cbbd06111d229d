// Sessions, login and the PIN entries. The login state belongs to the process and the token, and every
// session of the process on that token shares it.
#include "softtoken/module.h"
#include "softtoken/pin.h"

namespace softtoken {
namespace {

SecureBytes PinText(CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    return SecureBytes(std::string_view(reinterpret_cast<const char*>(pin), len));
}

// Checks a PIN against one of the token's records under the directory lock, storing the moved counter.
CK_RV VerifyPin(Token& token, std::uint64_t generation, bool so, const SecureBytes& pin, Bytes& tokenKey) {
    return token.Mutate(generation, [&](RecordEdit& r) -> Change {
        PinRecord& record = so ? r.so : r.user;
        const std::uint8_t before = record.triesLeft;
        const KdfCost cost = record.cost;
        switch (CheckPin(record, pin.view(), TokenKeyWrapContext(r.serial, so), tokenKey)) {
        case PinCheck::Correct:
            // Written when the counter went back up or the PIN was hashed again with today's hash.
            return {CKR_OK, record.triesLeft != before || record.cost != cost};
        case PinCheck::Incorrect:
            return {CKR_PIN_INCORRECT, true};
        case PinCheck::Locked:
            return CKR_PIN_LOCKED;
        case PinCheck::NotSet:
            return so ? CKR_PIN_INCORRECT : CKR_USER_PIN_NOT_INITIALIZED;
        }
        return CKR_GENERAL_ERROR;
    });
}

} // namespace

CK_RV OpenSession(ModuleState& m, CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR handle) {
    if (m.slots.Find(id) == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    if (handle == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if ((flags & CKF_SERIAL_SESSION) == 0) {
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    }
    Slot* slot = nullptr;
    Token* token = nullptr;
    if (CK_RV rv = UsableToken(m, id, slot, token); rv != CKR_OK) {
        return rv;
    }
    const bool readWrite = (flags & CKF_RW_SESSION) != 0;
    if (!readWrite && token->login() == LoginKind::So) {
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    }
    Session& session = m.sessions.Open(m.slots.IndexOf(*slot), token->generation(), readWrite);
    session.notify = notify;
    session.application = application;
    *handle = session.handle;
    return CKR_OK;
}

CK_RV CloseSessionEntry(ModuleState& m, CK_SESSION_HANDLE handle) {
    const auto [lookup, session, token] = UseSession(m, handle);
    if (lookup != CKR_OK) {
        // A session that ended because its token went is closed all the same.
        return lookup == CKR_SESSION_CLOSED || lookup == CKR_DEVICE_REMOVED ? CKR_OK : lookup;
    }
    CloseSession(m, handle);
    return CKR_OK;
}

CK_RV CloseAllSessions(ModuleState& m, CK_SLOT_ID id) {
    Slot* slot = m.slots.Find(id);
    if (slot == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    SyncSlot(m, *slot);
    CloseSlotSessions(m, m.slots.IndexOf(*slot));
    if (!slot->token || !slot->token->exists()) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    return CKR_OK;
}

CK_RV GetSessionInfo(ModuleState& m, CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
    const auto [lookup, session, token] = UseSession(m, handle, CatchUp::Files);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    info->slotID = m.slots.slots()[session->slot].id;
    info->state = SessionState(*session, *token);
    info->flags = CKF_SERIAL_SESSION | (session->readWrite ? CKF_RW_SESSION : 0);
    info->ulDeviceError = 0;
    return CKR_OK;
}

CK_RV Login(ModuleState& m, CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
            CK_ULONG pinLen) {
    const auto [lookup, session, token] = UseSession(m, handle, CatchUp::Files);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (pin == nullptr && pinLen != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    if (user != CKU_SO && user != CKU_USER && user != CKU_CONTEXT_SPECIFIC) {
        return CKR_USER_TYPE_INVALID;
    }
    // No PIN of this token is longer; the caller's length is not trusted to copy by.
    if (pinLen > token->record().maxPinLen) {
        return CKR_PIN_LEN_RANGE;
    }
    const SecureBytes pinText = PinText(pin, pinLen);
    Bytes tokenKey;

    if (user == CKU_CONTEXT_SPECIFIC) {
        // Authorises the one signature a CKA_ALWAYS_AUTHENTICATE key allows.
        if (!session->sign.active || !session->sign.needsLogin) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        if (token->login() != LoginKind::User) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        const CK_RV rv = VerifyPin(*token, session->generation, false, pinText, tokenKey);
        if (rv == CKR_OK) {
            session->sign.needsLogin = false;
        }
        return rv;
    }

    const LoginKind wanted = user == CKU_SO ? LoginKind::So : LoginKind::User;
    if (token->login() == wanted) {
        return CKR_USER_ALREADY_LOGGED_IN;
    }
    if (token->login() != LoginKind::None) {
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    const std::size_t slot = session->slot;
    if (wanted == LoginKind::So && m.sessions.AnyReadOnly(slot)) {
        return CKR_SESSION_READ_ONLY_EXISTS;
    }
    if (wanted == LoginKind::User && !token->record().user.set) {
        return CKR_USER_PIN_NOT_INITIALIZED;
    }
    const CK_RV rv = VerifyPin(*token, session->generation, wanted == LoginKind::So, pinText, tokenKey);
    if (rv != CKR_OK) {
        return rv;
    }
    token->SetLogin(wanted, std::move(tokenKey));
    return CKR_OK;
}

CK_RV Logout(ModuleState& m, CK_SESSION_HANDLE handle) {
    const auto [lookup, session, token] = UseSession(m, handle);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (token->login() == LoginKind::None) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    token->Logout();
    EndPrivateOperations(m, session->slot);
    return CKR_OK;
}

CK_RV InitPIN(ModuleState& m, CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
    const auto [lookup, session, token] = UseSession(m, handle, CatchUp::Files);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (pin == nullptr && pinLen != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    // The SO logs in only when all the token's sessions are read/write, so this one is too.
    if (token->login() != LoginKind::So) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    const TokenRecord& current = token->record();
    if (pinLen < current.minPinLen || pinLen > current.maxPinLen) {
        return CKR_PIN_LEN_RANGE;
    }
    const SecureBytes pinText = PinText(pin, pinLen);
    // The SO's login unwrapped the token key, so the new user PIN opens every object the old one did.
    const Bytes& tokenKey = token->tokenKey();
    return token->Mutate(session->generation, [&](RecordEdit& r) -> Change {
        r.user =
            MakePinRecord(pinText.view(), tokenKey, r.user.maxTries, TokenKeyWrapContext(r.serial, false));
        return CKR_OK;
    });
}

CK_RV SetPIN(ModuleState& m, CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
             CK_UTF8CHAR_PTR newPin, CK_ULONG newLen) {
    const auto [lookup, session, token] = UseSession(m, handle, CatchUp::Files);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if ((oldPin == nullptr && oldLen != 0) || (newPin == nullptr && newLen != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!session->readWrite) {
        return CKR_SESSION_READ_ONLY;
    }
    // The SO's PIN while the SO is logged in; the user's otherwise, also in a public session.
    const bool so = token->login() == LoginKind::So;
    const TokenRecord& current = token->record();
    if (!so && !current.user.set) {
        return CKR_USER_PIN_NOT_INITIALIZED;
    }
    if (newLen < current.minPinLen || newLen > current.maxPinLen || oldLen > current.maxPinLen) {
        return CKR_PIN_LEN_RANGE;
    }
    const SecureBytes oldText = PinText(oldPin, oldLen);
    const SecureBytes newText = PinText(newPin, newLen);
    return token->Mutate(session->generation, [&](RecordEdit& r) -> Change {
        PinRecord& record = so ? r.so : r.user;
        Bytes tokenKey;
        switch (CheckPin(record, oldText.view(), TokenKeyWrapContext(r.serial, so), tokenKey)) {
        case PinCheck::Correct:
            break;
        case PinCheck::Incorrect:
            return {CKR_PIN_INCORRECT, true};
        case PinCheck::Locked:
            return CKR_PIN_LOCKED;
        case PinCheck::NotSet:
            return CKR_USER_PIN_NOT_INITIALIZED;
        }
        record = MakePinRecord(newText.view(), tokenKey, record.maxTries, TokenKeyWrapContext(r.serial, so));
        return CKR_OK;
    });
}

} // namespace softtoken
