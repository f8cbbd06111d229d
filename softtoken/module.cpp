/*
 * Holds the single module state and brings a session and its slot up to date before an entry works
 * on them. Entries reach a token through UseSession or UsableToken; both pass through SyncSlot,
 * which with CatchUp::Files refreshes the readers, then the token file, and closes sessions whose
 * generation no longer fits. Since this can remove sessions, a session pointer found earlier must
 * be looked up again afterwards. A fork counter raised in the child makes IsInitialized false
 * there.
 */
#include "softtoken/module.h"

#include "softtoken/object_rules.h"

#include <atomic>
#include <mutex>
#include <pthread.h>

namespace softtoken {

ModuleState& TheModule() {
    static ModuleState state;
    return state;
}

namespace {

std::atomic<unsigned> forks{0};

void CountFork() {
    forks.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void WatchForks() {
    // Registering the handler twice would count each fork twice. Only the child's handler is
    // given, so the parent's count stays put and the parent remains initialised.
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, CountFork); });
}

unsigned ForksSeen() {
    return forks.load(std::memory_order_relaxed);
}

bool IsInitialized(const ModuleState& m) {
    // Initialised at count 0, a forked child counts 1: its copied `initialized` is still true, but
    // 0 differs from 1.
    return m.initialized && m.forks == ForksSeen();
}

void CloseSession(ModuleState& m, CK_SESSION_HANDLE handle) {
    Session* session = m.sessions.Find(handle);
    if (session == nullptr) {
        return;
    }
    // Read before Remove, after which `session` must not be used.
    const std::size_t slotIndex = session->slot;
    m.sessions.Remove(handle);
    Slot& slot = m.slots.slots()[slotIndex];
    if (!slot.token) {
        return;
    }
    for (std::uint64_t uid : slot.token->RemoveSessionObjectsOf(handle)) {
        m.sessions.ForgetObject(ObjectKey{slotIndex, uid});
    }
    // The last session to go ends the login, as the standard says.
    if (m.sessions.Count(slotIndex, false) == 0) {
        slot.token->Logout();
    }
}

void CloseSlotSessions(ModuleState& m, std::size_t slot) {
    for (CK_SESSION_HANDLE handle : m.sessions.OnSlot(slot)) {
        CloseSession(m, handle);
    }
}

void SyncReaders(ModuleState& m) {
    for (std::size_t index : m.slots.Refresh()) {
        // The token object of the slot is new or gone: what belonged to the old one ends with it.
        for (CK_SESSION_HANDLE handle : m.sessions.OnSlot(index)) {
            // CloseSession would work on the slot's present token, which is not the one these
            // sessions belonged to.
            m.sessions.Remove(handle);
        }
        m.sessions.ForgetSlot(index);
    }
}

void SyncSlot(ModuleState& m, Slot& slot, CatchUp catchUp) {
    if (catchUp == CatchUp::Memory) {
        return;
    }
    SyncReaders(m);
    if (!slot.token) {
        return;
    }
    const std::size_t index = m.slots.IndexOf(slot);
    const std::uint64_t before = slot.token->generation();
    slot.token->Refresh();
    const std::uint64_t now = slot.token->generation();
    // An unchanged generation is not enough: sessions on a token that became unusable must still
    // be closed.
    if (now == before && slot.token->usable()) {
        return;
    }
    for (CK_SESSION_HANDLE handle : m.sessions.OnSlot(index)) {
        const Session* session = m.sessions.Find(handle);
        // If the generation went from 3 to 4, a session opened at 3 is closed here.
        if (!slot.token->usable() || session->generation != now) {
            CloseSession(m, handle);
        }
    }
    if (now != before) {
        m.sessions.ForgetSlot(index);
    }
}

CK_RV UsableToken(ModuleState& m, CK_SLOT_ID id, Slot*& slot, Token*& token) {
    slot = m.slots.Find(id);
    if (slot == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    SyncSlot(m, *slot);
    if (!slot->token || !slot->token->exists()) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    if (!slot->token->usable()) {
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
    token = slot->token.get();
    return CKR_OK;
}

SessionUse UseSession(ModuleState& m, CK_SESSION_HANDLE handle, CatchUp catchUp) {
    const Session* found = m.sessions.Find(handle);
    if (found == nullptr) {
        return {CKR_SESSION_HANDLE_INVALID};
    }
    Slot& slot = m.slots.slots()[found->slot];
    SyncSlot(m, slot, catchUp);
    // Catching up may have closed the session.
    Session* session = m.sessions.Find(handle);
    if (session == nullptr) {
        // A token that still exists means only the session ended, for example by a new
        // initialisation; otherwise the token is gone.
        return {slot.token && slot.token->exists() ? CKR_SESSION_CLOSED : CKR_DEVICE_REMOVED};
    }
    return {CKR_OK, session, slot.token.get()};
}

CK_STATE SessionState(const Session& session, const Token& token) {
    switch (token.login()) {
    case LoginKind::User:
        return session.readWrite ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    case LoginKind::So:
        // PKCS#11 has no read-only state for the security officer, so `readWrite` is not asked.
        return CKS_RW_SO_FUNCTIONS;
    case LoginKind::None:
        break;
    }
    return session.readWrite ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

void EndPrivateOperations(ModuleState& m, std::size_t slot) {
    for (CK_SESSION_HANDLE handle : m.sessions.OnSlot(slot)) {
        Session* session = m.sessions.Find(handle);
        session->sign = SignOperation{};
        if (session->verify.privateKey) {
            session->verify = VerifyOperation{};
        }
    }
}

} // namespace softtoken
