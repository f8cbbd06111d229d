// The token's provider: the key-container operations that certificate installation, the PFX import and
// key generation with its certificate request need, written over the middleware's standard PKCS#11
// table.
//
// A key container is the set of token objects that carry one value of the container-name attribute
// (CKA_IXA_CONTAINER_NAME). Names are byte strings on the token; we write and compare them as UTF-8.
// A container's keys are its RSA private-key objects, each with a key spec:
//
//   AT_KEYEXCHANGE (1)  the private key may decrypt or unwrap (CKA_DECRYPT or CKA_UNWRAP true)
//   AT_SIGNATURE   (2)  every other private key (it may only sign)
//
// A container holds at most one key of each spec; where a token holds more, the first the search
// returns is the container's key of that spec.
//
// The provider works on a session of its own (its own TokenContext through OpenTokenSession), which
// reaches the same loaded middleware as the rest of the application: the user's login is the
// application's, and private keys are visible only while someone is logged in. The session is
// closed when the provider goes; that never logs out a login other sessions still share.
//
// Every operation answers a CspResult: 0 for success, otherwise the CK_RV of the PKCS#11 call that
// failed, or one of the kCsp… refusals of ours below. Nothing throws across this interface.
#pragma once

#include "base/secure_buffer.h"
#include "token/container_objects.h"
#include "token/context.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using CspResult = CK_RV;

inline constexpr CspResult kCspOk = CKR_OK;
// Our own refusals, in the vendor range so they cannot be read as a standard CK_RV.
inline constexpr CspResult kCspNotOpen = 0x8C500001;          // Open has not succeeded
inline constexpr CspResult kCspNoSuchContainer = 0x8C500002;  // no token object carries the name
inline constexpr CspResult kCspNoKeyOfSpec = 0x8C500003;      // the container has no key of that spec
inline constexpr CspResult kCspKeyMismatch = 0x8C500004;      // the certificate is not the key's
inline constexpr CspResult kCspNotRsa = 0x8C500005;           // a key or certificate that is not RSA
inline constexpr CspResult kCspBadCertificate = 0x8C500006;   // bytes that do not decode as a certificate
inline constexpr CspResult kCspBadText = 0x8C500007;          // a PIN with a character above U+00FF
inline constexpr CspResult kCspIncompleteKey = 0x8C500008;    // a key lacking a component we store
inline constexpr CspResult kCspKeySpecTaken = 0x8C500009;     // the container has a key of that spec
inline constexpr CspResult kCspNoUniqueName = 0x8C50000A;     // no unused container name was found
inline constexpr CspResult kCspInternal = 0x8C50000B;         // memory or a library of ours failed
inline constexpr CspResult kCspRequestFileError = 0x8C50000C; // the request file could not be written
inline constexpr CspResult kCspBadSubject = 0x8C50000D;       // a subject CheckRequestSubject refuses
inline constexpr CspResult kCspBadKeySize = 0x8C50000E;       // a key size other than 2048, 3072, 4096
inline constexpr CspResult kCspKeyNotUsable = 0x8C50000F;     // a key the token could not sign with
// Open failed: the low byte is OpenTokenSession's result (kSession… in token/context.h).
inline constexpr CspResult kCspOpenFailed = 0x8C500100;

// What a new key may be used for; its values are in csp/certificate_request.h.
enum class KeyUsageChoice;

enum KeySpec : std::uint32_t {
    AT_KEYEXCHANGE = 1,
    AT_SIGNATURE = 2,
};

using ByteString = std::vector<std::uint8_t>;

struct KeyContainer {
    std::string name; // UTF-8, as written into the container-name attribute
};

// A container's key as GetKey found it (or ImportRsaKey made it).
struct ContainerKey {
    std::string container;
    KeySpec spec = AT_SIGNATURE;
    CK_OBJECT_HANDLE privateKey = 0;
    CK_OBJECT_HANDLE publicKey = 0; // 0: the container holds no public-key object for it
    ByteString id;                  // CKA_ID
    ByteString label;               // CKA_LABEL
    ByteString modulus;             // big-endian, as the token gave it
    ByteString publicExponent;
};

// An RSA private key with every component, each big-endian. Only ever in wiped buffers.
struct RsaKeyMaterial {
    SecureBytes modulus;
    SecureBytes publicExponent;
    SecureBytes privateExponent;
    SecureBytes prime1;
    SecureBytes prime2;
    SecureBytes exponent1;
    SecureBytes exponent2;
    SecureBytes coefficient;
};

class TokenProvider {
public:
    TokenProvider() = default;
    ~TokenProvider();
    TokenProvider(const TokenProvider&) = delete;
    TokenProvider& operator=(const TokenProvider&) = delete;

    // Opens the provider's own session on the first token.
    CspResult Open();
    bool IsOpen() const { return open_; }

    // C_Login as CKU_USER with the PIN as 8-bit text. A user logged in already counts as accepted.
    // The login stays for as long as the application stays logged in.
    CspResult PresentPin(std::u16string_view pin);

    // The container of that name: kCspNoSuchContainer when no token object carries it.
    CspResult OpenContainer(std::string_view name, KeyContainer& out);
    // A new, empty container with an unused name: a braced random UUID in upper-case hex. Nothing is
    // written until a key goes into it.
    CspResult OpenNewContainer(KeyContainer& out);

    // The container's key of that spec (see the mapping above).
    CspResult GetKey(const KeyContainer& container, KeySpec spec, ContainerKey& out);

    // The container holding the key of that modulus: the first whose private key, else whose public key,
    // carries the CKA_ID ImportRsaKey gives (SHA-1 of the modulus) and, where the token shows it, that
    // modulus. kCspNoSuchContainer when no key object does.
    CspResult FindKeyContainer(std::span<const std::uint8_t> modulus, KeyContainer& out);

    // Stores the DER certificate with the key when its public key is the key's (modulus and exponent
    // compared as numbers); kCspKeyMismatch otherwise. A certificate the container already held for
    // that key (same CKA_ID, or the same public key) is replaced: the new object is created first,
    // and the old one destroyed after it (token/container_objects.h). The same certificate held already
    // is not written again: copies of it and certificates it replaces are removed, and `unchanged`, when
    // given, tells whether there were none, so nothing changed at all.
    CspResult AttachCertificate(const ContainerKey& key, std::span<const std::uint8_t> der,
                                bool* unchanged = nullptr);

    // Puts the key into the container: its public key, then a sensitive, non-extractable private key that
    // signs and decrypts (so of spec AT_KEYEXCHANGE), in the order of token/container_objects.h. Both
    // carry one CKA_ID, the SHA-1 of the modulus, the label and the container name. Objects of this key
    // that the container holds already (an import cut short) are kept, and only the missing ones are
    // written; `created`, when given, lists those, in the order they were written. A key the token could
    // not use is refused with kCspKeyNotUsable before anything is written: a public exponent that is even
    // or below 3, or a modulus size outside the range the token gives for CKM_RSA_PKCS. kCspKeySpecTaken
    // when the container holds another key of spec AT_KEYEXCHANGE.
    CspResult ImportRsaKey(const KeyContainer& container, const RsaKeyMaterial& key, std::string_view label,
                           ContainerKey& out, std::vector<ContainerPart>* created = nullptr);

    // Makes the key whole as GetKey found it: a missing CKA_ID is set (SHA-1 of the modulus, on the public
    // key first), and a missing public key is written from the modulus and public exponent, with the
    // private key's identifier, label and container. kCspIncompleteKey when the token does not show
    // them. `created` as for ImportRsaKey.
    CspResult CompleteKey(ContainerKey& key, std::vector<ContainerPart>* created = nullptr);

    // Generates an RSA key pair of `bits` (2048, 3072 or 4096) on the token into the container: public
    // exponent 65537, a sensitive, non-extractable private key that signs, and for
    // KeyUsageChoice::SignatureAndExchange also decrypts and unwraps (so of spec AT_KEYEXCHANGE, else
    // AT_SIGNATURE); both objects carry the label and the container name, and once the modulus is
    // known the CKA_ID ImportRsaKey gives (SHA-1 of the modulus). Whatever fails after the token made
    // the pair destroys both objects again. kCspKeySpecTaken when the container has a key of that spec.
    CspResult GenerateRsaKeyPair(const KeyContainer& container, unsigned bits, KeyUsageChoice usage,
                                 std::string_view label, ContainerKey& out);

    // Destroys the key's objects: the private key, then the public key when there is one. A failure stops
    // there, so the private key never stays without its public key (token/container_objects.h).
    CspResult DestroyKey(const ContainerKey& key);

    // The provider's own context; valid after Open.
    TokenContext& context() { return context_; }

private:
    CspResult CheckOpen() const { return open_ ? kCspOk : kCspNotOpen; }
    // kCspOk, kCspKeyNotUsable, or the CK_RV of asking the token what it signs with.
    CspResult CheckUsableKey(const RsaKeyMaterial& key);
    // The container's private and public key objects of that modulus; 0 for a missing one.
    CspResult FindKeyObjects(const KeyContainer& container, std::span<const std::uint8_t> modulus,
                             CK_OBJECT_HANDLE& privateKey, CK_OBJECT_HANDLE& publicKey);

    TokenContext context_;
    bool open_ = false;
};
