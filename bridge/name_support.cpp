// Whether the module keeps the container-name attribute, learned once per token.
//
// A module that does not know the attribute must never see it: some of them (SoftHSM2 among them) leave
// a half-made token object behind when C_CreateObject or C_GenerateKeyPair fails on an attribute they do
// not know, so "try it, and write the name as CKA_ID when refused" would leave junk on the token. The
// question is asked once, with a session object made on a session of the bridge's own: whatever the
// module leaves of it goes when that session closes, and the token itself is never written.
#include "bridge/bridge.h"

#include <map>
#include <mutex>
#include <string>

namespace bridge {

namespace {

// What tells one token from another in a slot: a token swapped in may be of another kind.
std::string TokenIdentity(const CK_TOKEN_INFO& info) {
    std::string id;
    id.append(reinterpret_cast<const char*>(info.label), sizeof info.label);
    id.append(reinterpret_cast<const char*>(info.manufacturerID), sizeof info.manufacturerID);
    id.append(reinterpret_cast<const char*>(info.model), sizeof info.model);
    id.append(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
    return id;
}

struct SlotAnswer {
    std::string token;
    bool kept = false;
};

struct SessionAnswer {
    CK_SLOT_ID slot = 0;
    bool kept = false;
};

// Answers by slot (for the token in it) and by session, so a call on a known session costs no module call.
struct Answers {
    std::mutex mutex;
    std::map<CK_SLOT_ID, SlotAnswer> bySlot;
    std::map<CK_SESSION_HANDLE, SessionAnswer> bySession;
};

Answers& TheAnswers() {
    static Answers answers;
    return answers;
}

// Answers that say the token, the session or the host failed, not what the module does with the
// attribute: the probe's outcome is then used once and not kept.
bool IsPassingFailure(CK_RV rv) {
    switch (rv) {
    case CKR_HOST_MEMORY:
    case CKR_GENERAL_ERROR:
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_MEMORY:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SESSION_COUNT:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SLOT_ID_INVALID:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
        return true;
    default:
        return false;
    }
}

struct Probe {
    bool kept = false;
    bool lasting = false; // an answer about the module, worth keeping for the token
};

// Makes a public session object carrying the name on a session of its own (read-only when it can be), reads
// the name back and lets the session take the object away. The module keeps the name when it takes the object
// and then knows the attribute; a module that accepted the template but dropped the name answers the
// read with CKR_ATTRIBUTE_TYPE_INVALID. Only the length is asked for: the answer is about the attribute,
// not about its value.
Probe ProbeSlot(CK_FUNCTION_LIST& f, CK_SLOT_ID slot) {
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = f.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv == CKR_SESSION_READ_WRITE_SO_EXISTS) {
        // While the SO is logged in, only read-write sessions open; the token is not written all the same.
        rv = f.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    }
    if (rv != CKR_OK) {
        return {false, false};
    }
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    char name[] = "{ixa-p11bridge-name-probe}";
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                           {CKA_TOKEN, &no, sizeof no},
                           {CKA_PRIVATE, &no, sizeof no},
                           {CKA_IXA_CONTAINER_NAME, name, sizeof name - 1}};
    CK_OBJECT_HANDLE object = 0;
    rv = f.C_CreateObject(session, tmpl, std::size(tmpl), &object);
    Probe probe{false, !IsPassingFailure(rv)};
    if (rv == CKR_OK) {
        CK_ATTRIBUTE read{CKA_IXA_CONTAINER_NAME, nullptr, 0};
        const CK_RV readRv = f.C_GetAttributeValue(session, object, &read, 1);
        probe.kept = readRv == CKR_OK && read.ulValueLen != CK_UNAVAILABLE_INFORMATION;
        probe.lasting = !IsPassingFailure(readRv);
        f.C_DestroyObject(session, object);
    }
    f.C_CloseSession(session);
    return probe;
}

} // namespace

CK_RV KeepsNames(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, bool& kept) {
    Answers& answers = TheAnswers();
    {
        std::lock_guard lock(answers.mutex);
        if (const auto it = answers.bySession.find(session); it != answers.bySession.end()) {
            kept = it->second.kept;
            return CKR_OK;
        }
    }
    CK_SESSION_INFO sessionInfo{};
    if (const CK_RV rv = f.C_GetSessionInfo(session, &sessionInfo); rv != CKR_OK) {
        return rv;
    }
    const CK_SLOT_ID slot = sessionInfo.slotID;
    CK_TOKEN_INFO tokenInfo{};
    if (const CK_RV rv = f.C_GetTokenInfo(slot, &tokenInfo); rv != CKR_OK) {
        return rv;
    }
    const std::string token = TokenIdentity(tokenInfo);
    {
        std::lock_guard lock(answers.mutex);
        if (const auto it = answers.bySlot.find(slot);
            it != answers.bySlot.end() && it->second.token == token) {
            kept = it->second.kept;
            answers.bySession[session] = {slot, kept};
            return CKR_OK;
        }
    }
    const Probe probe = ProbeSlot(f, slot);
    kept = probe.kept;
    if (probe.lasting) {
        std::lock_guard lock(answers.mutex);
        answers.bySlot[slot] = {token, kept};
        answers.bySession[session] = {slot, kept};
    }
    return CKR_OK;
}

void NoteSessionAnswer(CK_SESSION_HANDLE session, CK_RV rv) {
    if (rv != CKR_SESSION_HANDLE_INVALID && rv != CKR_SESSION_CLOSED && rv != CKR_DEVICE_REMOVED &&
        rv != CKR_TOKEN_NOT_PRESENT) {
        return;
    }
    if (rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT) {
        ForgetCachedNames();
    } else {
        ForgetCachedNames(session);
    }
    // The module may give the handle to a session on another token later. A token that went takes
    // every session on its slot with it.
    Answers& answers = TheAnswers();
    std::lock_guard lock(answers.mutex);
    const auto it = answers.bySession.find(session);
    if (it == answers.bySession.end()) {
        return;
    }
    if (rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT) {
        const CK_SLOT_ID slot = it->second.slot;
        std::erase_if(answers.bySession, [&](const auto& entry) { return entry.second.slot == slot; });
    } else {
        answers.bySession.erase(it);
    }
}

void ForgetNameSession(CK_SESSION_HANDLE session) {
    Answers& answers = TheAnswers();
    std::lock_guard lock(answers.mutex);
    answers.bySession.erase(session);
}

void ForgetNameSessions(CK_SLOT_ID slot) {
    Answers& answers = TheAnswers();
    std::lock_guard lock(answers.mutex);
    std::erase_if(answers.bySession, [&](const auto& entry) { return entry.second.slot == slot; });
}

void ForgetNameSupport() {
    Answers& answers = TheAnswers();
    std::lock_guard lock(answers.mutex);
    answers.bySlot.clear();
    answers.bySession.clear();
}

} // namespace bridge
