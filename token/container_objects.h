// A key container's objects as the token holds them, and the one order in which they are written and
// taken away.
//
// The invariant every operation keeps: there is never a private key without its public key, and never
// a certificate in a container whose private key is gone.
//
// PKCS#11 has no transaction over several objects. A token writes each object whole or not at all, but a
// program killed between two calls, or a token pulled out between them, finishes nothing, so the order
// of the calls alone decides what can be left behind:
//   - creation: the public key, then the private key, then the certificate. A cut leaves a lone public
//     key (public, harmless, removed or completed later) or a key pair without its certificate (the
//     import or the request run again completes it). A private key whose public key nobody wrote cannot
//     be paired up by any tool, and a certificate without its key is a promise the token cannot keep.
//   - removal: the certificate, then the private key, then the public key: the same states, backwards.
//   - replacement of a certificate: the new one is created before the old one goes. A cut leaves two
//     certificates for one key, which the check of admin/container_check.h names and repairs, never a
//     key without one.
// Every writer of more than one object goes through CreateContainerObjects, DestroyContainerObjects or
// ReplaceContainerObject, and the deletion of a container (admin/containers.h) walks kRemovalOrder.
#pragma once

#include "token/context.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

enum class ContainerPart { kPublicKey, kPrivateKey, kCertificate };

inline constexpr std::array<ContainerPart, 3> kCreationOrder = {
    ContainerPart::kPublicKey, ContainerPart::kPrivateKey, ContainerPart::kCertificate};
inline constexpr std::array<ContainerPart, 3> kRemovalOrder = {
    ContainerPart::kCertificate, ContainerPart::kPrivateKey, ContainerPart::kPublicKey};

CK_OBJECT_CLASS PartClass(ContainerPart part);

// An object to create: its template (whose pointers must live until the call returns) and, afterwards,
// its handle.
struct NewContainerObject {
    ContainerPart part = ContainerPart::kPublicKey;
    std::vector<CK_ATTRIBUTE> attributes;
    CK_OBJECT_HANDLE handle = 0;
};

// Creates the objects in kCreationOrder, whatever order they are given in. When one is refused, the ones
// this call made are destroyed again in kRemovalOrder and the refusal is returned.
CK_RV CreateContainerObjects(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session,
                             std::span<NewContainerObject> objects);

struct HeldContainerObject {
    ContainerPart part = ContainerPart::kPublicKey;
    CK_OBJECT_HANDLE handle = 0; // 0: none, passed over
};

// Destroys the objects in kRemovalOrder, whatever order they are given in, and stops at the first
// refusal: what stays is then a state the invariant allows (a public key is never taken while a private
// key given with it stays, nor a private key while a certificate given with it stays).
CK_RV DestroyContainerObjects(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session,
                              std::span<const HeldContainerObject> objects);

// Creates `replacement` first, then destroys each of `replaced`. When the first old object cannot be
// destroyed, the replacement is taken back: the old one alone is better than two. When a later one
// cannot, the replacement stays (with the old ones left, which the check names as extra copies).
CK_RV ReplaceContainerObject(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, NewContainerObject& replacement,
                             std::span<const CK_OBJECT_HANDLE> replaced);

// One certificate or RSA key of the token, with what the check of its container needs.
struct ContainerObject {
    CK_OBJECT_HANDLE handle = 0;
    ContainerPart part = ContainerPart::kPublicKey;
    // False when the object carries no container name, or an empty one.
    bool named = false;
    std::string container; // the name's bytes
    std::vector<std::uint8_t> id;
    std::vector<std::uint8_t> label;
    // Keys: their own modulus and exponent (the exponent may be missing on a private key).
    // Certificates: those of the public key they hold, when it is an RSA key; `value` holds the DER.
    std::vector<std::uint8_t> modulus;
    std::vector<std::uint8_t> publicExponent;
    std::vector<std::uint8_t> value;
    // Certificates: the start of the validity period, as seconds since 1970 (0 when unreadable).
    long long notBefore = 0;
    // Private keys: whether the key decrypts or unwraps (a key-exchange key).
    bool decrypts = false;
};

// Every certificate, public key and private key on the token (private keys only while a user is logged
// in), in search order per class. nullopt when a search fails or an object's attributes could not be
// read for another reason than its lacking one.
std::optional<std::vector<ContainerObject>> ReadContainerObjects(TokenContext& context);

// Big-endian numbers compare as numbers: leading zero bytes do not count.
bool SameKeyNumber(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
