// Sessions and the numeric handles a caller holds for sessions and objects. Handles are never reused
// while the module is initialised, so a stale one is always told apart.
#pragma once

#include "softtoken/bytes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <p11-kit/pkcs11.h>
#include <utility>
#include <vector>

namespace softtoken {

struct FindOperation {
    bool active = false;
    std::vector<CK_OBJECT_HANDLE> results;
    std::size_t next = 0;
};

struct SignOperation {
    bool active = false;
    CK_MECHANISM_TYPE mechanism = 0;
    std::uint64_t keyUid = 0;
    bool multiPart = false;  // C_SignUpdate was called: C_Sign is no longer allowed
    bool needsLogin = false; // CKA_ALWAYS_AUTHENTICATE key still waiting for CKU_CONTEXT_SPECIFIC
    Bytes data;              // what C_SignUpdate collected
};

// A verification under way: the same steps as signing, with a public key.
struct VerifyOperation {
    bool active = false;
    CK_MECHANISM_TYPE mechanism = 0;
    std::uint64_t keyUid = 0;
    bool privateKey = false; // the key object is private: the user's logout ends the operation
    bool multiPart = false;  // C_VerifyUpdate was called: C_Verify is no longer allowed
    Bytes data;              // what C_VerifyUpdate collected
};

struct Session {
    CK_SESSION_HANDLE handle = 0;
    std::size_t slot = 0;
    std::uint64_t generation = 0; // the token's generation at opening; an initialisation ends the session
    bool readWrite = false;
    FindOperation find;
    SignOperation sign;
    VerifyOperation verify;
    // What C_OpenSession was given for callbacks; a long key generation surrenders to it (CKN_SURRENDER).
    CK_NOTIFY notify = nullptr;
    void* application = nullptr;
};

struct ObjectKey {
    std::size_t slot = 0;
    std::uint64_t uid = 0;
    auto operator<=>(const ObjectKey&) const = default;
};

class SessionTable {
public:
    Session& Open(std::size_t slot, std::uint64_t generation, bool readWrite);
    Session* Find(CK_SESSION_HANDLE handle);
    void Remove(CK_SESSION_HANDLE handle);
    std::vector<CK_SESSION_HANDLE> OnSlot(std::size_t slot) const;
    std::size_t Count(std::size_t slot, bool readWriteOnly) const;
    bool AnyReadOnly(std::size_t slot) const;

    CK_OBJECT_HANDLE HandleFor(ObjectKey key);
    std::optional<ObjectKey> Resolve(CK_OBJECT_HANDLE handle) const;
    void ForgetObject(ObjectKey key);
    void ForgetSlot(std::size_t slot);

    void Clear();

private:
    std::map<CK_SESSION_HANDLE, Session> sessions_;
    CK_SESSION_HANDLE nextSession_ = 1;
    std::map<CK_OBJECT_HANDLE, ObjectKey> objects_;
    std::map<ObjectKey, CK_OBJECT_HANDLE> handles_;
    CK_OBJECT_HANDLE nextObject_ = 1;
};

} // namespace softtoken
