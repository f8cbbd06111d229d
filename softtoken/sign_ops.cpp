// Signing with the token's RSA private keys, verifying with its RSA public keys, and its random numbers.
#include "softtoken/crypto.h"
#include "softtoken/module.h"
#include "softtoken/object_rules.h"

#include <algorithm>
#include <cstring>

namespace softtoken {
namespace {

constexpr std::size_t kPkcs1Overhead = 11;
// More random bytes than anyone asks a token for in one call; the module's lock is held while they are made.
constexpr CK_ULONG kMaxRandomSize = CK_ULONG{1} << 24;

const Bytes* Part(const Attributes& key, CK_ATTRIBUTE_TYPE type) {
    auto it = key.find(type);
    return it == key.end() ? nullptr : &it->second;
}

// Ends the operation and signs, or answers a length query without ending it.
CK_RV Finish(Session& session, const Token& token, const CK_BYTE* data, std::size_t dataLen,
             CK_BYTE_PTR signature, CK_ULONG_PTR signatureLen) {
    SignOperation& op = session.sign;
    std::optional<ObjectView> key = token.Find(op.keyUid);
    if (!key || key->attributes == nullptr) {
        session.sign = SignOperation{};
        return CKR_KEY_HANDLE_INVALID;
    }
    const Attributes& attributes = *key->attributes;
    const std::size_t size = RsaModulusBytes(attributes.at(CKA_MODULUS));
    if (op.mechanism == CKM_RSA_PKCS && dataLen + kPkcs1Overhead > size) {
        session.sign = SignOperation{};
        return CKR_DATA_LEN_RANGE;
    }
    if (signature == nullptr) {
        *signatureLen = size;
        return CKR_OK;
    }
    if (*signatureLen < size) {
        *signatureLen = size;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (op.needsLogin) {
        session.sign = SignOperation{};
        return CKR_USER_NOT_LOGGED_IN;
    }
    RsaPrivateParts parts;
    parts.modulus = Part(attributes, CKA_MODULUS);
    parts.publicExponent = Part(attributes, CKA_PUBLIC_EXPONENT);
    parts.privateExponent = Part(attributes, CKA_PRIVATE_EXPONENT);
    parts.prime1 = Part(attributes, CKA_PRIME_1);
    parts.prime2 = Part(attributes, CKA_PRIME_2);
    parts.exponent1 = Part(attributes, CKA_EXPONENT_1);
    parts.exponent2 = Part(attributes, CKA_EXPONENT_2);
    parts.coefficient = Part(attributes, CKA_COEFFICIENT);
    const RsaSignMode mode = op.mechanism == CKM_RSA_PKCS ? RsaSignMode::Raw : RsaSignMode::Sha256;
    session.sign = SignOperation{};
    Bytes result;
    try {
        result = RsaSign(parts, mode, data, dataLen);
    } catch (const CryptoError&) {
        return CKR_FUNCTION_FAILED;
    }
    std::memcpy(signature, result.data(), result.size());
    *signatureLen = result.size();
    return CKR_OK;
}

// What signing and verifying both ask of a key and a mechanism once the key's class is right: the key may
// be used with the mechanism (CKA_ALLOWED_MECHANISMS), and its size is within the mechanism's range.
CK_RV CheckKeyForMechanism(const Attributes& attributes, CK_MECHANISM_TYPE mechanism,
                           const CK_MECHANISM_INFO& info) {
    const Bytes& allowed = attributes.at(CKA_ALLOWED_MECHANISMS);
    if (!allowed.empty()) {
        bool found = false;
        for (std::size_t i = 0; i + sizeof(CK_MECHANISM_TYPE) <= allowed.size();
             i += sizeof(CK_MECHANISM_TYPE)) {
            CK_MECHANISM_TYPE type = 0;
            std::memcpy(&type, allowed.data() + i, sizeof type);
            found = found || type == mechanism;
        }
        if (!found) {
            return CKR_MECHANISM_INVALID;
        }
    }
    const std::size_t bits = RsaModulusBits(attributes.at(CKA_MODULUS));
    if (bits < info.ulMinKeySize || bits > info.ulMaxKeySize) {
        return CKR_KEY_SIZE_RANGE;
    }
    return CKR_OK;
}

// What an operation needs of its mechanism and key: the mechanism's flag, the key's class and the
// attribute that permits the use.
struct KeyUse {
    CK_FLAGS mechanismFlag;
    CK_OBJECT_CLASS keyClass;
    CK_ATTRIBUTE_TYPE permission;
};
constexpr KeyUse kSignUse{CKF_SIGN, CKO_PRIVATE_KEY, CKA_SIGN};
constexpr KeyUse kVerifyUse{CKF_VERIFY, CKO_PUBLIC_KEY, CKA_VERIFY};

// The checks C_SignInit and C_VerifyInit share, in the order their answers take precedence; `view` is the
// key when they pass.
CK_RV UsableKey(ModuleState& m, const Session& session, const Token& token, const CK_MECHANISM& mechanism,
                CK_OBJECT_HANDLE key, const KeyUse& use, ObjectView& view) {
    CK_MECHANISM_INFO info{};
    if (!FindMechanism(mechanism.mechanism, info) || (info.flags & use.mechanismFlag) == 0) {
        return CKR_MECHANISM_INVALID;
    }
    if (mechanism.pParameter != nullptr || mechanism.ulParameterLen != 0) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    if (VisibleObject(m, session, token, key, view) != CKR_OK) {
        return CKR_KEY_HANDLE_INVALID;
    }
    const Attributes& attributes = *view.attributes;
    if (GetUlong(attributes, CKA_CLASS) != CK_ULONG{use.keyClass} ||
        GetUlong(attributes, CKA_KEY_TYPE) != CK_ULONG{CKK_RSA}) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    if (!GetBool(attributes, use.permission, false)) {
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    return CheckKeyForMechanism(attributes, mechanism.mechanism, info);
}

} // namespace

CK_RV SignInit(ModuleState& m, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    const auto [lookup, session, token] = UseSession(m, handle);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (mechanism == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (session->sign.active) {
        return CKR_OPERATION_ACTIVE;
    }
    ObjectView view;
    if (CK_RV rv = UsableKey(m, *session, *token, *mechanism, key, kSignUse, view); rv != CKR_OK) {
        return rv;
    }
    const Attributes& attributes = *view.attributes;
    SignOperation op;
    op.active = true;
    op.mechanism = mechanism->mechanism;
    op.keyUid = view.uid;
    op.needsLogin = GetBool(attributes, CKA_ALWAYS_AUTHENTICATE, false);
    session->sign = std::move(op);
    return CKR_OK;
}

namespace {

// The session with a signing under way; CKR_OPERATION_NOT_INITIALIZED when none is.
SessionUse UseSigning(ModuleState& m, CK_SESSION_HANDLE handle) {
    SessionUse use = UseSession(m, handle);
    if (use.rv == CKR_OK && !use.session->sign.active) {
        use.rv = CKR_OPERATION_NOT_INITIALIZED;
    }
    return use;
}

} // namespace

CK_RV Sign(ModuleState& m, CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLen,
           CK_BYTE_PTR signature, CK_ULONG_PTR signatureLen) {
    const auto [lookup, session, token] = UseSigning(m, handle);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if ((data == nullptr && dataLen != 0) || signatureLen == nullptr) {
        session->sign = SignOperation{};
        return CKR_ARGUMENTS_BAD;
    }
    if (session->sign.multiPart) {
        return CKR_OPERATION_ACTIVE;
    }
    return Finish(*session, *token, data, dataLen, signature, signatureLen);
}

CK_RV SignUpdate(ModuleState& m, CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG partLen) {
    const auto [lookup, session, token] = UseSigning(m, handle);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (part == nullptr && partLen != 0) {
        session->sign = SignOperation{};
        return CKR_ARGUMENTS_BAD;
    }
    session->sign.multiPart = true;
    session->sign.data.insert(session->sign.data.end(), part, part + partLen);
    return CKR_OK;
}

CK_RV SignFinal(ModuleState& m, CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLen) {
    const auto [lookup, session, token] = UseSigning(m, handle);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (signatureLen == nullptr) {
        session->sign = SignOperation{};
        return CKR_ARGUMENTS_BAD;
    }
    const Bytes data = session->sign.data;
    return Finish(*session, *token, data.data(), data.size(), signature, signatureLen);
}

CK_RV VerifyInit(ModuleState& m, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    const auto [lookup, session, token] = UseSession(m, handle);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (mechanism == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (session->verify.active) {
        return CKR_OPERATION_ACTIVE;
    }
    ObjectView view;
    if (CK_RV rv = UsableKey(m, *session, *token, *mechanism, key, kVerifyUse, view); rv != CKR_OK) {
        return rv;
    }
    VerifyOperation op;
    op.active = true;
    op.mechanism = mechanism->mechanism;
    op.keyUid = view.uid;
    op.privateKey = view.isPrivate;
    session->verify = std::move(op);
    return CKR_OK;
}

namespace {

// The session with a verification under way; CKR_OPERATION_NOT_INITIALIZED when none is.
SessionUse UseVerifying(ModuleState& m, CK_SESSION_HANDLE handle) {
    SessionUse use = UseSession(m, handle);
    if (use.rv == CKR_OK && !use.session->verify.active) {
        use.rv = CKR_OPERATION_NOT_INITIALIZED;
    }
    return use;
}

// Ends the operation and checks the signature; unlike signing there is no length to ask for, so every
// answer ends it.
CK_RV FinishVerify(Session& session, const Token& token, const CK_BYTE* data, std::size_t dataLen,
                   const CK_BYTE* signature, std::size_t signatureLen) {
    const VerifyOperation op = std::move(session.verify);
    session.verify = VerifyOperation{};
    std::optional<ObjectView> key = token.Find(op.keyUid);
    if (!key || key->attributes == nullptr) {
        return CKR_KEY_HANDLE_INVALID;
    }
    const Bytes& modulus = key->attributes->at(CKA_MODULUS);
    const std::size_t size = RsaModulusBytes(modulus);
    if (op.mechanism == CKM_RSA_PKCS && dataLen + kPkcs1Overhead > size) {
        return CKR_DATA_LEN_RANGE;
    }
    if (signatureLen != size) {
        return CKR_SIGNATURE_LEN_RANGE;
    }
    const RsaSignMode mode = op.mechanism == CKM_RSA_PKCS ? RsaSignMode::Raw : RsaSignMode::Sha256;
    try {
        return RsaVerify(modulus, key->attributes->at(CKA_PUBLIC_EXPONENT), mode, data, dataLen, signature,
                         signatureLen)
                   ? CKR_OK
                   : CKR_SIGNATURE_INVALID;
    } catch (const CryptoError&) {
        return CKR_FUNCTION_FAILED;
    }
}

} // namespace

CK_RV Verify(ModuleState& m, CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLen,
             CK_BYTE_PTR signature, CK_ULONG signatureLen) {
    const auto [lookup, session, token] = UseVerifying(m, handle);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if ((data == nullptr && dataLen != 0) || (signature == nullptr && signatureLen != 0)) {
        session->verify = VerifyOperation{};
        return CKR_ARGUMENTS_BAD;
    }
    if (session->verify.multiPart) {
        return CKR_OPERATION_ACTIVE;
    }
    return FinishVerify(*session, *token, data, dataLen, signature, signatureLen);
}

CK_RV VerifyUpdate(ModuleState& m, CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG partLen) {
    const auto [lookup, session, token] = UseVerifying(m, handle);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (part == nullptr && partLen != 0) {
        session->verify = VerifyOperation{};
        return CKR_ARGUMENTS_BAD;
    }
    session->verify.multiPart = true;
    session->verify.data.insert(session->verify.data.end(), part, part + partLen);
    return CKR_OK;
}

CK_RV VerifyFinal(ModuleState& m, CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG signatureLen) {
    const auto [lookup, session, token] = UseVerifying(m, handle);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (signature == nullptr && signatureLen != 0) {
        session->verify = VerifyOperation{};
        return CKR_ARGUMENTS_BAD;
    }
    const Bytes data = session->verify.data;
    return FinishVerify(*session, *token, data.data(), data.size(), signature, signatureLen);
}

CK_RV GenerateRandom(ModuleState& m, CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG len) {
    const auto [lookup, session, token] = UseSession(m, handle);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if ((out == nullptr && len != 0) || len > kMaxRandomSize) {
        return CKR_ARGUMENTS_BAD;
    }
    RandomBytes(out, len);
    return CKR_OK;
}

CK_RV SeedRandom(ModuleState& m, CK_SESSION_HANDLE handle, CK_BYTE_PTR seed, CK_ULONG seedLen) {
    const auto [lookup, session, token] = UseSession(m, handle);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (seed == nullptr && seedLen != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    return CKR_RANDOM_SEED_NOT_SUPPORTED;
}

} // namespace softtoken
