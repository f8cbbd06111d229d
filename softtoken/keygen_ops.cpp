// C_GenerateKeyPair: RSA key pairs made on the token. Finding the primes takes seconds, so the call checks
// what it was given under the module's lock, lets go of the lock while the key is made, and takes it again
// to store the pair, starting from the session and token as they are by then.
#include "softtoken/crypto.h"
#include "softtoken/module.h"
#include "softtoken/object_rules.h"

#include <algorithm>
#include <optional>

namespace softtoken {
namespace {

constexpr CK_ULONG kKeySizes[] = {2048, 3072, 4096};

// What the generation needs while the lock is let go: copies only, never pointers into the module's state,
// which other threads change meanwhile.
struct KeyPairRequest {
    unsigned bits = 0;
    Attributes publicGiven;
    Attributes privateGiven;
    CK_NOTIFY notify = nullptr;
    void* application = nullptr;
};

// 65537, big-endian, with or without leading zero bytes.
bool IsAcceptedExponent(const Bytes& value) {
    const auto first = std::find_if(value.begin(), value.end(), [](std::uint8_t b) { return b != 0; });
    const Bytes expected = {0x01, 0x00, 0x01};
    return std::equal(first, value.end(), expected.begin(), expected.end());
}

CK_RV CheckAccess(const Session& session, const Token& token, const Attributes& publicKey,
                  const Attributes& privateKey) {
    if (CK_RV rv = WriteAccess(session, token, GetBool(publicKey, CKA_TOKEN, false),
                               GetBool(publicKey, CKA_PRIVATE, false));
        rv != CKR_OK) {
        return rv;
    }
    return WriteAccess(session, token, GetBool(privateKey, CKA_TOKEN, false),
                       GetBool(privateKey, CKA_PRIVATE, true));
}

CK_RV CheckRequest(ModuleState& m, CK_SESSION_HANDLE handle, const CK_MECHANISM* mechanism,
                   const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                   const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                   const CK_OBJECT_HANDLE* publicKey, const CK_OBJECT_HANDLE* privateKey,
                   KeyPairRequest& request) {
    const auto [lookup, session, token] = UseSession(m, handle, CatchUp::Files);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (mechanism == nullptr || publicKey == nullptr || privateKey == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) {
        return CKR_MECHANISM_INVALID;
    }
    if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    const bool so = token->login() == LoginKind::So;
    if (CK_RV rv =
            ReadGenerationTemplate(publicTemplate, publicCount, CKO_PUBLIC_KEY, so, request.publicGiven);
        rv != CKR_OK) {
        return rv;
    }
    if (CK_RV rv =
            ReadGenerationTemplate(privateTemplate, privateCount, CKO_PRIVATE_KEY, so, request.privateGiven);
        rv != CKR_OK) {
        return rv;
    }
    const CK_ULONG bits = GetUlong(request.publicGiven, CKA_MODULUS_BITS).value_or(0);
    if (std::find(std::begin(kKeySizes), std::end(kKeySizes), bits) == std::end(kKeySizes)) {
        return CKR_KEY_SIZE_RANGE;
    }
    request.bits = static_cast<unsigned>(bits);
    if (auto it = request.publicGiven.find(CKA_PUBLIC_EXPONENT);
        it != request.publicGiven.end() && !IsAcceptedExponent(it->second)) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (CK_RV rv = CheckAccess(*session, *token, request.publicGiven, request.privateGiven); rv != CKR_OK) {
        return rv;
    }
    request.notify = session->notify;
    request.application = session->application;
    return CKR_OK;
}

// Stores the new pair: both token objects in one change of the token file, or neither.
CK_RV StoreKeyPair(ModuleState& m, CK_SESSION_HANDLE handle, const KeyPairRequest& request, RsaKeyPair& key,
                   CK_OBJECT_HANDLE& publicKey, CK_OBJECT_HANDLE& privateKey) {
    const auto [lookup, session, token] = UseSession(m, handle, CatchUp::Files);
    if (lookup != CKR_OK) {
        return lookup;
    }
    // The login may have ended while the key was made.
    if (CK_RV rv = CheckAccess(*session, *token, request.publicGiven, request.privateGiven); rv != CKR_OK) {
        return rv;
    }
    Attributes material;
    material[CKA_MODULUS] = std::move(key.modulus);
    material[CKA_PUBLIC_EXPONENT] = std::move(key.publicExponent);
    material[CKA_PRIVATE_EXPONENT] = std::move(key.privateExponent);
    material[CKA_PRIME_1] = std::move(key.prime1);
    material[CKA_PRIME_2] = std::move(key.prime2);
    material[CKA_EXPONENT_1] = std::move(key.exponent1);
    material[CKA_EXPONENT_2] = std::move(key.exponent2);
    material[CKA_COEFFICIENT] = std::move(key.coefficient);
    Attributes pub;
    Attributes priv;
    if (CK_RV rv = CompleteGeneratedKey(CKO_PUBLIC_KEY, request.publicGiven, material,
                                        CKM_RSA_PKCS_KEY_PAIR_GEN, pub);
        rv != CKR_OK) {
        return rv;
    }
    if (CK_RV rv = CompleteGeneratedKey(CKO_PRIVATE_KEY, request.privateGiven, material,
                                        CKM_RSA_PKCS_KEY_PAIR_GEN, priv);
        rv != CKR_OK) {
        return rv;
    }

    struct NewObject {
        Attributes* attributes;
        bool isToken;
        bool isPrivate;
        std::uint64_t uid = 0;
    };
    NewObject objects[] = {
        {&pub, GetBool(pub, CKA_TOKEN, false), GetBool(pub, CKA_PRIVATE, false)},
        {&priv, GetBool(priv, CKA_TOKEN, false), GetBool(priv, CKA_PRIVATE, true)},
    };
    if (objects[0].isToken || objects[1].isToken) {
        const Bytes& tokenKey = token->tokenKey();
        CK_RV rv = token->Mutate(session->generation, [&](RecordEdit& r) -> Change {
            std::uint64_t wanted[2] = {0, 0}; // bytes of public and of private memory
            for (const NewObject& object : objects) {
                if (object.isToken) {
                    wanted[object.isPrivate ? 1 : 0] += 8 + EncodedAttributesSize(*object.attributes);
                }
            }
            if (!HasRoom(r, false, wanted[0], 0) || !HasRoom(r, true, wanted[1], 0) ||
                r.nextUid + 2 > kFirstSessionUid) {
                return CKR_DEVICE_MEMORY;
            }
            for (NewObject& object : objects) {
                if (object.isToken) {
                    object.uid = r.nextUid++;
                    r.Put(MakeStoredObject(r, object.uid, *object.attributes, tokenKey));
                }
            }
            return CKR_OK;
        });
        if (rv != CKR_OK) {
            return rv;
        }
    }
    for (NewObject& object : objects) {
        if (!object.isToken) {
            object.uid = token->AddSessionObject(handle, std::move(*object.attributes));
        }
    }
    publicKey = m.sessions.HandleFor(ObjectKey{session->slot, objects[0].uid});
    privateKey = m.sessions.HandleFor(ObjectKey{session->slot, objects[1].uid});
    return CKR_OK;
}

// Lets go of the module's lock for as long as it lives. C_Finalize waits for it to end, as it waits for a
// blocked C_WaitForSlotEvent, so the module's state outlives the generation.
class Unlocked {
public:
    Unlocked(ModuleState& m, std::unique_lock<std::mutex>& lock) : m_(m), lock_(lock) {
        ++m_.waiters;
        lock_.unlock();
    }
    ~Unlocked() {
        lock_.lock();
        --m_.waiters;
        m_.changed.notify_all();
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    ModuleState& m_;
    std::unique_lock<std::mutex>& lock_;
};

} // namespace

CK_RV GenerateKeyPair(ModuleState& m, std::unique_lock<std::mutex>& lock, CK_SESSION_HANDLE handle,
                      CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                      CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount, CK_OBJECT_HANDLE_PTR publicKey,
                      CK_OBJECT_HANDLE_PTR privateKey) {
    KeyPairRequest request;
    if (CK_RV rv = CheckRequest(m, handle, mechanism, publicTemplate, publicCount, privateTemplate,
                                privateCount, publicKey, privateKey, request);
        rv != CKR_OK) {
        return rv;
    }
    std::optional<RsaKeyPair> key;
    try {
        Unlocked unlocked(m, lock);
        // The application may take its turn while the primes are searched for, and may cancel.
        key = RsaGenerate(request.bits, [&] {
            return request.notify == nullptr ||
                   request.notify(handle, CKN_SURRENDER, request.application) != CKR_CANCEL;
        });
    } catch (const CryptoError&) {
        return CKR_FUNCTION_FAILED;
    }
    if (!IsInitialized(m)) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (!key) {
        return CKR_FUNCTION_CANCELED;
    }
    return StoreKeyPair(m, handle, request, *key, *publicKey, *privateKey);
}

} // namespace softtoken
