// Keys, certificates and PKCS#12 files made by the tests themselves with OpenSSL, and a plain way to
// put objects on a token around the layers under test.
#pragma once

#include "base/openssl_ptr.h"

#include <cstdint>
#include <ctime>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <string>
#include <utility>
#include <vector>

namespace testpki {

using KeyPtr = EvpPkeyPtr;
using CertPtr = X509Ptr;
using Bytes = std::vector<std::uint8_t>;

// The Nth RSA key of a small pool, generated once per process (key generation under the sanitizers
// is slow). Index 0..7; each call hands out a new reference to the same key.
KeyPtr PoolRsaKey(int index, int bits = 2048);
// A fresh key of another kind, for the refusals: "EC" (P-256).
KeyPtr MakeEcKey();
// A pool key with its modulus and public exponent replaced where given (null keeps the pool key's),
// every other number left as it was: keys no generator would make (an exponent of 1, 16,384 bits),
// cheaply. Nothing checks that the numbers fit together; a certificate for the key is made as usual.
KeyPtr AlteredRsaKey(int pool, const BIGNUM* modulus, const BIGNUM* exponent);

// One attribute of a distinguished name, in encoding order. `field` is a short name OpenSSL knows
// ("CN", "O", "UID") or a dotted OID; `type` an ASN.1 string type (V_ASN1_UTF8STRING,
// V_ASN1_BMPSTRING, V_ASN1_PRINTABLESTRING, ...) for a value given as UTF-8; `sameRdn` adds it to
// the previous RDN (a multi-valued RDN) instead of opening a new one.
struct NameEntry {
    std::string field;
    std::string value;
    int type = V_ASN1_UTF8STRING;
    bool sameRdn = false;
};
using Name = std::vector<NameEntry>;

struct CertOptions {
    Name subject;
    Name issuer;                // empty: the subject (self-issued)
    EVP_PKEY* signer = nullptr; // null: the certificate's own key
    long serial = 1;
    bool ca = false;
    int days = 365;
};
// A certificate for `key` signed with SHA-256. Throws std::runtime_error on an OpenSSL failure.
CertPtr MakeCertificate(EVP_PKEY* key, const CertOptions& options);
// Shorthand: a self-signed end-entity certificate with subject CN=`commonName`, O=Test, C=VN.
CertPtr MakeCertificate(EVP_PKEY* key, const std::string& commonName);

// A certificate with chosen values throughout, for the tests of what a viewer shows: the serial as
// big-endian bytes, exact validity times and any extensions in the configuration form of OpenSSL's
// tools, in the given order ({"keyUsage", "critical,digitalSignature"}; an OID as the name with a
// "DER:" value makes an extension OpenSSL does not know). `issuerCert` is what authorityKeyIdentifier
// refers to (null: the certificate itself). Signed with SHA-256.
struct DetailedCertOptions {
    Name subject;
    Name issuer; // empty: the subject
    EVP_PKEY* signer = nullptr;
    X509* issuerCert = nullptr;
    Bytes serial{0x01};
    std::time_t notBefore = 0;
    std::time_t notAfter = 0;
    std::vector<std::pair<std::string, std::string>> extensions;
};
CertPtr MakeDetailedCertificate(EVP_PKEY* key, const DetailedCertOptions& options);

Bytes Der(X509* cert);
Bytes DerName(const Name& name);
std::string Pem(X509* cert);

// RSA components, big-endian without leading zero bytes.
Bytes Modulus(EVP_PKEY* key);
Bytes PublicExponent(EVP_PKEY* key);

// Writes a file; throws on failure.
void WriteFile(const std::string& path, const Bytes& data);
void WriteFile(const std::string& path, const std::string& data);

// Runs a shell command, returns its exit status; output goes to `output` when given.
int Run(const std::string& command, std::string* output = nullptr);

// C_CreateObject with the given template; returns the rv, the handle in `handle` when given.
CK_RV CreateObject(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> tmpl,
                   CK_OBJECT_HANDLE* handle = nullptr);

// The objects of one key container, made the way the token's provider makes them: token objects
// whose CKA_IXA_CONTAINER_NAME is `container` (bytes as given). An empty `label` (or key `id`) leaves
// the attribute to the token's default. Each returns the rv of C_CreateObject, the handle in `handle`.
CK_RV PutCertificate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, X509* cert, const std::string& container,
                     const std::string& label = {}, CK_OBJECT_HANDLE* handle = nullptr);
// Any bytes as the certificate's value (a damaged certificate, say), with the subject given.
CK_RV PutCertificate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const Bytes& value, const Bytes& subject,
                     const std::string& container, const std::string& label = {},
                     CK_OBJECT_HANDLE* handle = nullptr);

// An RSA key pair, or one half of it, in a container. The private key holds every CRT component and
// is private and sensitive, so a user must be logged in on the session; the public key verifies.
struct KeyObjects {
    std::string container;
    Bytes id;
    std::string label;
    bool privateKey = true; // which halves to make
    bool publicKey = true;
    bool sign = true; // what the private key is for
    bool decrypt = true;
    bool unwrap = false;
};
// The private key first, then the public key; the first failing rv, or CKR_OK. Handles in
// `privateKey`/`publicKey` when given.
CK_RV PutRsaKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, EVP_PKEY* key, const KeyObjects& options,
                CK_OBJECT_HANDLE* privateKey = nullptr, CK_OBJECT_HANDLE* publicKey = nullptr);

// Every token object of a class: handles, and one attribute of each read as bytes.
std::vector<CK_OBJECT_HANDLE> FindObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                          CK_OBJECT_CLASS cls);
// The attribute's value; empty when absent or unreadable (`rv` tells which, when given).
Bytes ReadAttribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr);

// A PKCS#12 file made with OpenSSL's defaults (AES-256-CBC, PBKDF2, HMAC-SHA256): the key, the
// certificate (may be null) and further certificates in the given order; `friendlyName` names the key.
Bytes Pkcs12(EVP_PKEY* key, X509* cert, const std::vector<X509*>& others, const std::string& password,
             const std::string& friendlyName = {});
// The SHA-1 of a key's modulus, the CKA_ID tools give a key.
Bytes Sha1(const Bytes& data);
std::string Hex(const Bytes& data);

} // namespace testpki
