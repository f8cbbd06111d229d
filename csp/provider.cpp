/*
 * Keeps RSA key pairs and their certificates on a PKCS#11 token, grouped into containers that
 * exist only as a name attribute shared by their objects. The methods work over the one session in
 * `context_`: Open has to succeed first, and PresentPin has to follow before private objects can
 * be found or written. A container is then opened or newly named, and a pair is looked up,
 * imported or generated into a ContainerKey, whose handles, modulus and identifier the
 * certificate, completion and deletion steps work from. Refusals by the module are passed on as
 * the CK_RV itself, beside the kCsp… codes.
 */
#include "csp/provider.h"

#include "base/latin1.h"
#include "base/openssl_ptr.h"
#include "csp/certificate_request.h"
#include "csp/der.h"
#include "p11/limits.h"
#include "token/container_objects.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <optional>

namespace {

// An attribute keeps the address of its value, so these flags need storage that outlives the
// templates pointing at them. The templates in this file share them, so they have to keep these
// values.
CK_BBOOL g_true = CK_TRUE;
CK_BBOOL g_false = CK_FALSE;

// Templates hand the module non-const pointers; it only reads them.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t length) {
    // The attribute borrows the memory: `value` has to stay alive and unmoved until the module
    // call that uses the template has returned.
    return {type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}

// The length sent is the size of T itself, right for CK_ULONG, CK_BBOOL and the like. Pass a named
// variable: a bare constant would bind to a temporary that dies with the statement building the
// template, which is why the methods copy object classes and key types into locals first.
template <typename T> CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const T& value) {
    return Attr(type, &value, sizeof value);
}

// Without its own overload a ByteString would match the general template, which would describe the
// container object instead of the bytes it holds.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const ByteString& value) {
    return Attr(type, value.data(), value.size());
}

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const SecureBytes& value) {
    return Attr(type, value.c_str(), value.size());
}

// A std::string does not land here by itself: the general template is the better match and would
// send the string object's own memory. Callers convert to string_view first.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, std::string_view value) {
    return Attr(type, value.data(), value.size());
}

// Every object the search returns, in its order.
CK_RV FindAll(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> search,
              std::vector<CK_OBJECT_HANDLE>& out) {
    out.clear();
    // The search attributes are matched together, so an object has to carry all of them. An empty
    // list would match whatever the session can see.
    CK_RV rv = f.C_FindObjectsInit(session, search.data(), search.size());
    if (rv != CKR_OK) {
        return rv;
    }
    std::array<CK_OBJECT_HANDLE, 32> batch{};
    CK_ULONG count = 0;
    // The search ends with a round that returns nothing, not with a short batch: 70 objects come
    // as 32, 32 and 6, and a fourth call reports 0. The count is capped at the batch size so that
    // a module reporting more cannot make the copy run past the array.
    while ((rv = f.C_FindObjects(session, batch.data(), batch.size(), &count)) == CKR_OK && count > 0) {
        out.insert(out.end(), batch.begin(), batch.begin() + std::min<CK_ULONG>(count, batch.size()));
    }
    // Runs after a failed round too: a session holds one search at a time, and one left open would
    // make the next C_FindObjectsInit fail. Its own result is dropped, so the caller gets the code
    // of the last C_FindObjects.
    f.C_FindObjectsFinal(session);
    return rv;
}

CK_RV ReadAttribute(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, ByteString& out) {
    out.clear();
    // A null value pointer asks for the length only; the second call below then fetches the bytes
    // into a buffer of that size.
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV rv = f.C_GetAttributeValue(session, object, &a, 1);
    if (rv != CKR_OK) {
        return rv;
    }
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    // A module that claims more than any key or certificate holds misbehaves; nothing is allocated for it.
    if (a.ulValueLen > p11::kLargestAttribute) {
        return CKR_DEVICE_ERROR;
    }
    out.resize(a.ulValueLen);
    a.pValue = out.data();
    rv = f.C_GetAttributeValue(session, object, &a, 1);
    if (rv != CKR_OK) {
        out.clear();
        return rv;
    }
    // The second call reports the length again and may give a smaller one, so the buffer is cut to
    // it. The minimum keeps a larger figure from growing the buffer with bytes the module did not
    // write.
    out.resize(std::min<CK_ULONG>(a.ulValueLen, out.size()));
    return CKR_OK;
}

// An attribute an object may lack: its absence is an answer (an empty value), a failing call is not,
// since going on without the value would write half-filled objects or miss one to replace.
CK_RV ReadOptional(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, ByteString& out) {
    const CK_RV rv = ReadAttribute(f, session, object, type, out);
    // ReadAttribute has cleared `out` in both cases, so the caller sees an empty value together
    // with CKR_OK.
    return rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE ? CKR_OK : rv;
}

bool ReadBool(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
              CK_ATTRIBUTE_TYPE type) {
    // A flag that is absent or cannot be read counts as false; callers cannot tell that from a
    // flag that is off.
    CK_BBOOL value = CK_FALSE;
    CK_ATTRIBUTE a{type, &value, sizeof value};
    return f.C_GetAttributeValue(session, object, &a, 1) == CKR_OK && value == CK_TRUE;
}

bool ReadUlong(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
               CK_ATTRIBUTE_TYPE type, CK_ULONG& value) {
    CK_ATTRIBUTE a{type, &value, sizeof value};
    // An answer of another length is refused, since `value` would then not hold a whole CK_ULONG.
    return f.C_GetAttributeValue(session, object, &a, 1) == CKR_OK && a.ulValueLen == sizeof value;
}

// Big-endian numbers compare as numbers once their leading zero bytes are gone.
std::span<const std::uint8_t> Significant(std::span<const std::uint8_t> number) {
    // A number that is zero, or not there at all, ends up empty, which is how the methods below
    // test for a missing value. The result points into the caller's buffer and lives no longer
    // than that.
    std::size_t skip = 0;
    while (skip < number.size() && number[skip] == 0) {
        ++skip;
    }
    return number.subspan(skip);
}

std::span<const std::uint8_t> Significant(const SecureBytes& number) {
    return Significant({reinterpret_cast<const std::uint8_t*>(number.c_str()), number.size()});
}

bool SameNumber(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // {00, 01, 00, 01} and {01, 00, 01} are the same number here. Two missing values would also
    // compare equal, so callers that could meet one test for an empty number first.
    return std::ranges::equal(Significant(a), Significant(b));
}

bool BigNumberParam(const EVP_PKEY* key, const char* name, ByteString& out) {
    BIGNUM* bn = nullptr;
    // With a null `bn` OpenSSL allocates the number, and it has to be freed here.
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
        return false;
    }
    // BN_num_bytes counts no leading zeros, so the buffer has exactly the size BN_bn2bin writes.
    out.resize(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return true;
}

// Whether the certificate's public key is the RSA key of that modulus and exponent.
bool CertificateHoldsKey(const X509* cert, std::span<const std::uint8_t> modulus,
                         std::span<const std::uint8_t> exponent) {
    // The key is borrowed from the certificate and must not be freed; it lives as long as `cert`.
    const EVP_PKEY* pub = X509_get0_pubkey(cert);
    if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) {
        return false;
    }
    ByteString n;
    ByteString e;
    // Both numbers have to agree, and both comparisons ignore leading zeros, because a token or a
    // key file may store a number with a padding byte that OpenSSL leaves out.
    return BigNumberParam(pub, OSSL_PKEY_PARAM_RSA_N, n) && BigNumberParam(pub, OSSL_PKEY_PARAM_RSA_E, e) &&
           SameNumber(n, modulus) && SameNumber(e, exponent);
}

X509Ptr DecodeCertificate(std::span<const std::uint8_t> der) {
    // d2i_X509 moves the pointer it is given past what it read, so it gets a copy. Input that does
    // not parse, the empty one included, gives a null X509Ptr.
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// "{XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX}": a random (version 4) UUID, upper-case, braced.
bool RandomContainerName(std::string& out) {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        return false;
    }
    // Version and variant replace the top bits and the rest stays random: a byte E7 becomes 47, so
    // the third group starts with 4, and the top two bits 10 in b[8] make the fourth group start
    // with 8, 9, A or B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // The text is 32 hex digits, 4 hyphens and 2 braces, 38 characters and the terminating zero,
    // which fits.
    char text[40];
    std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    out = text;
    return true;
}

// The size of a big-endian number in bits.
std::size_t BitLength(std::span<const std::uint8_t> number) {
    const auto n = Significant(number);
    if (n.empty()) {
        return 0;
    }
    // Starts from whole bytes and takes off the zero bits at the top. {01, 23} starts at 16; 01
    // has to be shifted seven times before its high bit is set, which leaves 9. The loop ends
    // because Significant leaves a first byte that is not zero.
    std::size_t bits = n.size() * 8;
    for (std::uint8_t top = n.front(); (top & 0x80) == 0; top = static_cast<std::uint8_t>(top << 1)) {
        --bits;
    }
    return bits;
}

// The object identifier other PKCS#11 tools give a key: SHA-1 of its modulus.
bool KeyId(std::span<const std::uint8_t> modulus, ByteString& out) {
    // Leading zeros are dropped before hashing; otherwise the same modulus with and without a
    // padding byte would get two identifiers, and FindKeyContainer would miss the key.
    const auto n = Significant(modulus);
    // Room for the largest digest first, then cut to what was written, 20 bytes for SHA-1.
    out.resize(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(n.data(), n.size(), out.data(), &length, EVP_sha1(), nullptr) != 1) {
        return false;
    }
    out.resize(length);
    return true;
}

} // namespace

TokenProvider::~TokenProvider() {
    // A session is closed only when Open completed.
    if (open_ && context_.functionList != nullptr && context_.session != 0) {
        context_.functionList->C_CloseSession(context_.session);
    }
}

CspResult TokenProvider::Open() try {
    // A repeated call keeps the session there is, and with it the login state.
    if (open_) {
        return kCspOk;
    }
    const std::uint8_t status = OpenTokenSession(context_);
    if (status != kSessionOpen) {
        // The session status is one byte and is merged into the low bits of the code, so a caller
        // can still see why opening failed.
        return kCspOpenFailed | status;
    }
    open_ = true;
    return kCspOk;
} catch (...) {
    return kCspInternal;
}

CspResult TokenProvider::PresentPin(std::u16string_view pin) try {
    if (const CspResult r = CheckOpen(); r != kCspOk) {
        return r;
    }
    // The PIN's converted form lives in a SecureBytes, not in an ordinary string. A PIN with
    // characters outside Latin-1 is refused here, before the module sees a login attempt.
    SecureBytes bytes;
    if (!ToLatin1(pin, bytes)) {
        return kCspBadText;
    }
    const CK_RV rv = context_.functionList->C_Login(
        context_.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(bytes.data()), bytes.size());
    // Login state belongs to the application's sessions with the token as a whole, so a login made
    // through another session gives this answer as well. Other refusals, such as a wrong PIN, go
    // back as the module's CK_RV.
    return rv == CKR_USER_ALREADY_LOGGED_IN ? kCspOk : rv;
} catch (...) {
    return kCspInternal;
}

CspResult TokenProvider::OpenContainer(std::string_view name, KeyContainer& out) try {
    if (const CspResult r = CheckOpen(); r != kCspOk) {
        return r;
    }
    // Objects created without a container carry an empty name; that is no container.
    if (name.empty()) {
        return kCspNoSuchContainer;
    }
    // One object of whatever class carrying the name is enough for the container to exist, a lone
    // certificate included. Private objects are found only after the login, so before it a
    // container holding nothing else looks absent.
    std::vector<CK_OBJECT_HANDLE> found;
    const CK_RV rv = FindAll(*context_.functionList, context_.session,
                             {Attr(CKA_TOKEN, g_true), Attr(CKA_IXA_CONTAINER_NAME, name)}, found);
    if (rv != CKR_OK) {
        return rv;
    }
    if (found.empty()) {
        return kCspNoSuchContainer;
    }
    out.name = std::string(name);
    return kCspOk;
} catch (...) {
    return kCspInternal;
}

CspResult TokenProvider::OpenNewContainer(KeyContainer& out) try {
    if (const CspResult r = CheckOpen(); r != kCspOk) {
        return r;
    }
    // A clash of random UUIDs is next to impossible; looking first costs one search and rules out
    // joining a container someone else filled.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Only a name is chosen here and nothing is written: the container comes into being with
        // the first object created under it.
        std::string name;
        if (!RandomContainerName(name)) {
            return kCspInternal;
        }
        std::vector<CK_OBJECT_HANDLE> found;
        // The explicit string_view matters: a std::string passed to Attr would take the general
        // overload and search for the wrong bytes.
        const CK_RV rv =
            FindAll(*context_.functionList, context_.session,
                    {Attr(CKA_TOKEN, g_true), Attr(CKA_IXA_CONTAINER_NAME, std::string_view(name))}, found);
        if (rv != CKR_OK) {
            return rv;
        }
        if (found.empty()) {
            out.name = std::move(name);
            return kCspOk;
        }
    }
    return kCspNoUniqueName;
} catch (...) {
    return kCspInternal;
}

CspResult TokenProvider::GetKey(const KeyContainer& container, KeySpec spec, ContainerKey& out) try {
    if (const CspResult r = CheckOpen(); r != kCspOk) {
        return r;
    }
    CK_FUNCTION_LIST& f = *context_.functionList;
    const CK_SESSION_HANDLE s = context_.session;
    const std::string_view name = container.name;
    // The first RSA key of the wanted spec wins, in the order the token lists them. Private keys
    // are visible only after the login, so without it the answer is kCspNoKeyOfSpec even for a
    // filled container.
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    std::vector<CK_OBJECT_HANDLE> keys;
    CK_RV rv = FindAll(
        f, s, {Attr(CKA_CLASS, privateClass), Attr(CKA_TOKEN, g_true), Attr(CKA_IXA_CONTAINER_NAME, name)},
        keys);
    if (rv != CKR_OK) {
        return rv;
    }
    for (const CK_OBJECT_HANDLE handle : keys) {
        CK_ULONG keyType = 0;
        if (!ReadUlong(f, s, handle, CKA_KEY_TYPE, keyType) || keyType != CKK_RSA) {
            continue;
        }
        // The token stores no key spec, so it is derived from usage: a key that may decrypt or
        // unwrap is the exchange key, any other the signature key. ImportRsaKey and
        // GenerateRsaKeyPair set these flags to match.
        const bool exchange = ReadBool(f, s, handle, CKA_DECRYPT) || ReadBool(f, s, handle, CKA_UNWRAP);
        if ((exchange ? AT_KEYEXCHANGE : AT_SIGNATURE) != spec) {
            continue;
        }
        ContainerKey key;
        key.container = container.name;
        key.spec = spec;
        key.privateKey = handle;
        // The modulus is required, unlike the attributes read below: the public key is searched by
        // it and certificates are compared with it. A key that does not show it ends the call with
        // the error.
        if ((rv = ReadAttribute(f, s, handle, CKA_MODULUS, key.modulus)) != CKR_OK) {
            return rv;
        }
        if ((rv = ReadOptional(f, s, handle, CKA_PUBLIC_EXPONENT, key.publicExponent)) != CKR_OK ||
            (rv = ReadOptional(f, s, handle, CKA_ID, key.id)) != CKR_OK ||
            (rv = ReadOptional(f, s, handle, CKA_LABEL, key.label)) != CKR_OK) {
            return rv;
        }

        // The private key's public exponent is optional; its public key then has it.
        CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
        std::vector<CK_OBJECT_HANDLE> publicKeys;
        // The search uses the modulus bytes just as the private key gave them. Without a match
        // `publicKey` stays 0, which is no error: CompleteKey can write the missing object from
        // what is gathered here.
        if ((rv = FindAll(f, s,
                          {Attr(CKA_CLASS, publicClass), Attr(CKA_TOKEN, g_true),
                           Attr(CKA_IXA_CONTAINER_NAME, name), Attr(CKA_MODULUS, key.modulus)},
                          publicKeys)) != CKR_OK) {
            return rv;
        }
        if (!publicKeys.empty()) {
            key.publicKey = publicKeys.front();
            if (Significant(key.publicExponent).empty() &&
                (rv = ReadOptional(f, s, key.publicKey, CKA_PUBLIC_EXPONENT, key.publicExponent)) != CKR_OK) {
                return rv;
            }
        }
        out = std::move(key);
        return kCspOk;
    }
    return kCspNoKeyOfSpec;
} catch (...) {
    return kCspInternal;
}

CspResult TokenProvider::AttachCertificate(const ContainerKey& key, std::span<const std::uint8_t> der,
                                           bool* unchanged) try {
    if (unchanged != nullptr) {
        *unchanged = false;
    }
    if (const CspResult r = CheckOpen(); r != kCspOk) {
        return r;
    }
    const X509Ptr cert = DecodeCertificate(der);
    if (!cert) {
        return kCspBadCertificate;
    }
    const EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    if (pub == nullptr) {
        return kCspBadCertificate;
    }
    if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) {
        return kCspNotRsa;
    }
    // The key's own numbers decide whether the certificate belongs to it, so a key without a known
    // exponent is refused as a mismatch. These checks come before the first search or write, so a
    // refused certificate changes nothing on the token.
    if (Significant(key.publicExponent).empty() ||
        !CertificateHoldsKey(cert.get(), key.modulus, key.publicExponent)) {
        return kCspKeyMismatch;
    }

    // PKCS#11 wants these attributes as DER, the serial number too: serial 5 is stored as 02 01 05
    // with tag and length, not as the bare 05. The value is encoded from the decoded certificate,
    // so bytes trailing it in `der` are not stored.
    ByteString value;
    ByteString subject;
    ByteString issuer;
    ByteString serial;
    if (!EncodeDer(cert.get(), i2d_X509, value) ||
        !EncodeDer(X509_get_subject_name(cert.get()), i2d_X509_NAME, subject) ||
        !EncodeDer(X509_get_issuer_name(cert.get()), i2d_X509_NAME, issuer) ||
        !EncodeDer(X509_get0_serialNumber(cert.get()), i2d_ASN1_INTEGER, serial)) {
        return kCspInternal;
    }

    CK_FUNCTION_LIST& f = *context_.functionList;
    const CK_SESSION_HANDLE s = context_.session;
    const std::string_view container = key.container;

    // The certificates the container holds for this key already: the ones the new one replaces.
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    std::vector<CK_OBJECT_HANDLE> held;
    CK_RV rv = FindAll(
        f, s,
        {Attr(CKA_CLASS, certificateClass), Attr(CKA_TOKEN, g_true), Attr(CKA_IXA_CONTAINER_NAME, container)},
        held);
    if (rv != CKR_OK) {
        return rv;
    }
    std::vector<CK_OBJECT_HANDLE> replaced;
    // The certificate itself, held already: nothing to write, only copies to drop.
    std::optional<CK_OBJECT_HANDLE> same;
    // A certificate that cannot be read might be one to replace: better no change than two certificates.
    for (const CK_OBJECT_HANDLE handle : held) {
        ByteString id;
        ByteString heldValue;
        if ((rv = ReadOptional(f, s, handle, CKA_VALUE, heldValue)) != CKR_OK) {
            return rv;
        }
        // Only the first identical copy is kept as `same`. A second one falls through to the
        // checks below, holds the same key and so lands in `replaced`: of two copies one stays and
        // one is dropped.
        if (heldValue == value && !same) {
            same = handle;
            continue;
        }
        // An empty identifier must not be compared: it would equal that of a certificate without
        // CKA_ID and mark a stranger's certificate for replacement.
        if (!key.id.empty()) {
            if ((rv = ReadOptional(f, s, handle, CKA_ID, id)) != CKR_OK) {
                return rv;
            }
            if (id == key.id) {
                replaced.push_back(handle);
                continue;
            }
        }
        // Catches a certificate for this key stored under another identifier or none. A value that
        // does not decode is left where it is, unless its identifier matched above.
        if (const X509Ptr old = DecodeCertificate(heldValue);
            old && CertificateHoldsKey(old.get(), key.modulus, key.publicExponent)) {
            replaced.push_back(handle);
        }
    }
    if (same) {
        // `unchanged` becomes true only if there is nothing to drop either; removing a surplus
        // copy counts as a change.
        if (unchanged != nullptr) {
            *unchanged = replaced.empty();
        }
        // The others for this key are copies or the certificate it replaced: the one asked for stays.
        std::vector<HeldContainerObject> extra;
        for (const CK_OBJECT_HANDLE handle : replaced) {
            extra.push_back({ContainerPart::kCertificate, handle});
        }
        return DestroyContainerObjects(f, s, extra);
    }

    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    // A key without a label gives the certificate the container's name. The two arms have
    // different value categories, so the result is a temporary copy; binding it to the reference
    // keeps it alive to the end of the function, and the template below points into it.
    const ByteString& label = key.label.empty() ? ByteString(container.begin(), container.end()) : key.label;
    NewContainerObject certificate{ContainerPart::kCertificate,
                                   {
                                       Attr(CKA_CLASS, certificateClass),
                                       Attr(CKA_CERTIFICATE_TYPE, x509),
                                       Attr(CKA_TOKEN, g_true),
                                       Attr(CKA_VALUE, value),
                                       Attr(CKA_SUBJECT, subject),
                                       Attr(CKA_ISSUER, issuer),
                                       Attr(CKA_SERIAL_NUMBER, serial),
                                       Attr(CKA_ID, key.id),
                                       Attr(CKA_LABEL, label),
                                       Attr(CKA_IXA_CONTAINER_NAME, container),
                                   }};
    return ReplaceContainerObject(f, s, certificate, replaced);
} catch (...) {
    return kCspInternal;
}

CspResult TokenProvider::ImportRsaKey(const KeyContainer& container, const RsaKeyMaterial& key,
                                      std::string_view label, ContainerKey& out,
                                      std::vector<ContainerPart>* created) try {
    // Cleared before the first check, so a call that fails early does not leave the caller with
    // the list of a previous import.
    if (created != nullptr) {
        created->clear();
    }
    if (const CspResult r = CheckOpen(); r != kCspOk) {
        return r;
    }
    // The private key template below sends all eight numbers, so a key lacking one of them, or
    // holding a zero, is refused before the token is searched or written.
    for (const SecureBytes* part : {&key.modulus, &key.publicExponent, &key.privateExponent, &key.prime1,
                                    &key.prime2, &key.exponent1, &key.exponent2, &key.coefficient}) {
        if (Significant(*part).empty()) {
            return kCspIncompleteKey;
        }
    }
    if (const CspResult r = CheckUsableKey(key); r != kCspOk) {
        return r;
    }

    // The result is gathered in `made` and handed out only at the end, so a failure leaves `out`
    // as it was. Only public numbers are copied into it; the private ones stay in their
    // SecureBytes, where the template points at them directly.
    ContainerKey made;
    made.container = container.name;
    made.spec = AT_KEYEXCHANGE;
    made.modulus.assign(key.modulus.c_str(), key.modulus.c_str() + key.modulus.size());
    made.publicExponent.assign(key.publicExponent.c_str(),
                               key.publicExponent.c_str() + key.publicExponent.size());
    made.label.assign(label.begin(), label.end());
    // Both halves get this identifier, which later pairs them up and lets FindKeyContainer find
    // the key when the import is repeated.
    if (!KeyId(made.modulus, made.id)) {
        return kCspInternal;
    }

    // The objects of this very key that an earlier import left in the container (one cut short) stay,
    // and only the missing ones are written; a container whose exchange key is another key is refused.
    if (const CspResult r = FindKeyObjects(container, made.modulus, made.privateKey, made.publicKey);
        r != kCspOk) {
        return r;
    }
    if (made.privateKey == 0) {
        ContainerKey existing;
        // kCspNoKeyOfSpec is the answer that lets the import go on. Success means another key
        // holds the exchange place, since this key's own private object was not found above; any
        // other code is a failed lookup and goes back unchanged.
        if (const CspResult r = GetKey(container, AT_KEYEXCHANGE, existing); r != kCspNoKeyOfSpec) {
            return r == kCspOk ? kCspKeySpecTaken : r;
        }
    }

    CK_FUNCTION_LIST& f = *context_.functionList;
    const CK_SESSION_HANDLE s = context_.session;
    const std::string_view name = container.name;
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;

    // Holds only what is missing, the public key ahead of the private one. When both are there it
    // stays empty and `created` reports nothing. The templates point into `made`, `key` and the
    // locals above, so none of these may change until the objects are created.
    std::vector<NewContainerObject> objects;
    if (made.publicKey == 0) {
        objects.push_back({ContainerPart::kPublicKey,
                           {
                               Attr(CKA_CLASS, publicClass),
                               Attr(CKA_KEY_TYPE, rsa),
                               Attr(CKA_TOKEN, g_true),
                               Attr(CKA_PRIVATE, g_false),
                               Attr(CKA_VERIFY, g_true),
                               Attr(CKA_ENCRYPT, g_true),
                               Attr(CKA_ID, made.id),
                               Attr(CKA_LABEL, made.label),
                               Attr(CKA_IXA_CONTAINER_NAME, name),
                               Attr(CKA_MODULUS, key.modulus),
                               Attr(CKA_PUBLIC_EXPONENT, key.publicExponent),
                           }});
    }
    if (made.privateKey == 0) {
        objects.push_back({ContainerPart::kPrivateKey,
                           {
                               Attr(CKA_CLASS, privateClass),
                               Attr(CKA_KEY_TYPE, rsa),
                               Attr(CKA_TOKEN, g_true),
                               Attr(CKA_PRIVATE, g_true),
                               Attr(CKA_SENSITIVE, g_true),
                               Attr(CKA_EXTRACTABLE, g_false),
                               Attr(CKA_SIGN, g_true),
                               Attr(CKA_DECRYPT, g_true),
                               Attr(CKA_ID, made.id),
                               Attr(CKA_LABEL, made.label),
                               Attr(CKA_IXA_CONTAINER_NAME, name),
                               Attr(CKA_MODULUS, key.modulus),
                               Attr(CKA_PUBLIC_EXPONENT, key.publicExponent),
                               Attr(CKA_PRIVATE_EXPONENT, key.privateExponent),
                               Attr(CKA_PRIME_1, key.prime1),
                               Attr(CKA_PRIME_2, key.prime2),
                               Attr(CKA_EXPONENT_1, key.exponent1),
                               Attr(CKA_EXPONENT_2, key.exponent2),
                               Attr(CKA_COEFFICIENT, key.coefficient),
                           }});
    }
    // Half a key pair in a container is worse than none: the call takes back what it made when one fails.
    if (const CK_RV rv = CreateContainerObjects(f, s, objects); rv != CKR_OK) {
        return rv;
    }
    // The handles of the new objects come back in the list itself; a half that was there already
    // keeps the handle FindKeyObjects gave.
    for (const NewContainerObject& object : objects) {
        (object.part == ContainerPart::kPublicKey ? made.publicKey : made.privateKey) = object.handle;
        if (created != nullptr) {
            created->push_back(object.part);
        }
    }
    // Moving is possible only now, since the templates point at the identifier and label in
    // `made`.
    out = std::move(made);
    return kCspOk;
} catch (...) {
    return kCspInternal;
}

CspResult TokenProvider::FindKeyObjects(const KeyContainer& container, std::span<const std::uint8_t> modulus,
                                        CK_OBJECT_HANDLE& privateKey, CK_OBJECT_HANDLE& publicKey) try {
    // Handle 0 stands for "not found", and finding neither half is still kCspOk. Private keys show
    // up only after the login. The handles count only when the call succeeds.
    privateKey = publicKey = 0;
    if (const CspResult r = CheckOpen(); r != kCspOk) {
        return r;
    }
    CK_FUNCTION_LIST& f = *context_.functionList;
    const CK_SESSION_HANDLE s = context_.session;
    const std::string_view name = container.name;
    // The same search runs once for each half, and the pointer tells which class to look for and
    // where the handle goes.
    for (CK_OBJECT_HANDLE* found : {&privateKey, &publicKey}) {
        CK_OBJECT_CLASS cls = found == &privateKey ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
        std::vector<CK_OBJECT_HANDLE> keys;
        if (const CK_RV rv = FindAll(
                f, s, {Attr(CKA_CLASS, cls), Attr(CKA_TOKEN, g_true), Attr(CKA_IXA_CONTAINER_NAME, name)},
                keys);
            rv != CKR_OK) {
            return rv;
        }
        for (const CK_OBJECT_HANDLE handle : keys) {
            // Moduli are read and compared here instead of being part of the search, because the
            // token matches attributes byte for byte and would miss a modulus stored with a
            // leading zero.
            ByteString n;
            if (const CK_RV rv = ReadOptional(f, s, handle, CKA_MODULUS, n); rv != CKR_OK) {
                return rv;
            }
            // A key that does not show its modulus is passed over, since nothing proves it is this
            // one; the first match is taken.
            if (!Significant(n).empty() && SameNumber(n, modulus)) {
                *found = handle;
                break;
            }
        }
    }
    return kCspOk;
} catch (...) {
    return kCspInternal;
}

CspResult TokenProvider::FindKeyContainer(std::span<const std::uint8_t> modulus, KeyContainer& out) try {
    if (const CspResult r = CheckOpen(); r != kCspOk) {
        return r;
    }
    // The token is searched by the identifier derived from the modulus, the same one ImportRsaKey
    // and CompleteKey write. A key stored under another identifier is not found.
    ByteString id;
    if (!KeyId(modulus, id)) {
        return kCspInternal;
    }
    CK_FUNCTION_LIST& f = *context_.functionList;
    const CK_SESSION_HANDLE s = context_.session;
    // The private key's container first: a public key of the same key elsewhere is a leftover.
    for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        std::vector<CK_OBJECT_HANDLE> keys;
        if (const CK_RV rv =
                FindAll(f, s, {Attr(CKA_CLASS, cls), Attr(CKA_TOKEN, g_true), Attr(CKA_ID, id)}, keys);
            rv != CKR_OK) {
            return rv;
        }
        for (const CK_OBJECT_HANDLE handle : keys) {
            ByteString n;
            ByteString name;
            // Both values may be absent and then come back empty: an object without a container
            // name is skipped, while one without a readable modulus is accepted on its identifier
            // alone. A failed read ends the search, since going on could report a key as absent
            // that is there.
            if (CK_RV rv = ReadOptional(f, s, handle, CKA_MODULUS, n);
                rv != CKR_OK || (rv = ReadOptional(f, s, handle, CKA_IXA_CONTAINER_NAME, name)) != CKR_OK) {
                return rv;
            }
            // An identifier is only a hint: the modulus, where the token shows it, decides.
            if (name.empty() || (!Significant(n).empty() && !SameNumber(n, modulus))) {
                continue;
            }
            out.name.assign(name.begin(), name.end());
            return kCspOk;
        }
    }
    return kCspNoSuchContainer;
} catch (...) {
    return kCspInternal;
}

CspResult TokenProvider::CompleteKey(ContainerKey& key, std::vector<ContainerPart>* created) try {
    // Works on `key` in place: identifier and public key handle are filled in as they are made.
    // `created` lists new objects only, so writing an identifier onto existing ones does not show
    // in it.
    if (created != nullptr) {
        created->clear();
    }
    if (const CspResult r = CheckOpen(); r != kCspOk) {
        return r;
    }
    CK_FUNCTION_LIST& f = *context_.functionList;
    const CK_SESSION_HANDLE s = context_.session;
    if (key.id.empty()) {
        // The identifier comes from the modulus, so without a modulus there is nothing to derive
        // it from.
        if (Significant(key.modulus).empty() || !KeyId(key.modulus, key.id)) {
            return kCspIncompleteKey;
        }
        // The public key first, as for every write of a pair: its identifier pairs it up. The name goes
        // with the identifier, as in an import's template: where the container name is kept as the
        // CKA_ID (a standard module behind the bridge), the name wins over the identifier in one
        // template, and a CKA_ID written alone would move the key into another container.
        const std::string_view name = key.container;
        for (const CK_OBJECT_HANDLE handle : {key.publicKey, key.privateKey}) {
            CK_ATTRIBUTE id[] = {Attr(CKA_ID, key.id), Attr(CKA_IXA_CONTAINER_NAME, name)};
            // A handle of 0 is a half the container lacks; a missing public key gets its
            // identifier from the template below instead.
            if (handle != 0) {
                if (const CK_RV rv = f.C_SetAttributeValue(s, handle, id, std::size(id)); rv != CKR_OK) {
                    return rv;
                }
            }
        }
    }
    // Nothing more to write once the public half exists, so a repeated call on a complete key
    // leaves the token alone.
    if (key.publicKey != 0) {
        return kCspOk;
    }
    // Tested again because a key that came with an identifier skipped the modulus check above. A
    // public key object needs both numbers.
    if (Significant(key.modulus).empty() || Significant(key.publicExponent).empty()) {
        return kCspIncompleteKey;
    }
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    // Follows the spec, so that the public key of a signature key is not offered for encryption.
    // It refers to one of the file's two flags, whose address stays valid for the template.
    CK_BBOOL& exchange = key.spec == AT_KEYEXCHANGE ? g_true : g_false;
    const std::string_view name = key.container;
    NewContainerObject publicKey{ContainerPart::kPublicKey,
                                 {
                                     Attr(CKA_CLASS, publicClass),
                                     Attr(CKA_KEY_TYPE, rsa),
                                     Attr(CKA_TOKEN, g_true),
                                     Attr(CKA_PRIVATE, g_false),
                                     Attr(CKA_VERIFY, g_true),
                                     Attr(CKA_ENCRYPT, exchange),
                                     Attr(CKA_ID, key.id),
                                     Attr(CKA_LABEL, key.label),
                                     Attr(CKA_IXA_CONTAINER_NAME, name),
                                     Attr(CKA_MODULUS, key.modulus),
                                     Attr(CKA_PUBLIC_EXPONENT, key.publicExponent),
                                 }};
    if (const CK_RV rv = CreateContainerObjects(f, s, std::span(&publicKey, 1)); rv != CKR_OK) {
        return rv;
    }
    key.publicKey = publicKey.handle;
    if (created != nullptr) {
        created->push_back(ContainerPart::kPublicKey);
    }
    return kCspOk;
} catch (...) {
    return kCspInternal;
}

CspResult TokenProvider::CheckUsableKey(const RsaKeyMaterial& key) {
    // An exponent of 1 makes signing hand back its input; an even one has no private counterpart.
    const auto exponent = Significant(key.publicExponent);
    // 65537, bytes 01 00 01, passes: its last byte is odd and it is longer than one byte. 3 is the
    // smallest exponent accepted; a lone 01 fails the last test and 04 the one for odd numbers.
    if (exponent.empty() || (exponent.back() & 1) == 0 || (exponent.size() == 1 && exponent.back() < 3)) {
        return kCspKeyNotUsable;
    }
    // The token would store a key of any size and then fail every signature with it.
    CK_MECHANISM_INFO info{};
    // Asks what the token can do with the signature mechanism, whose size limits are in bits for
    // RSA. It goes through `context_` with no CheckOpen of its own, so the session has to be open
    // already, as it is when ImportRsaKey calls it.
    const CK_RV rv = context_.functionList->C_GetMechanismInfo(context_.firstSlot(), CKM_RSA_PKCS, &info);
    if (rv == CKR_MECHANISM_INVALID) {
        return kCspKeyNotUsable;
    }
    if (rv != CKR_OK) {
        return rv;
    }
    // Counted from the first bit that is set, not from the byte length: a 2048-bit modulus with a
    // zero byte in front is 257 bytes long and still counts as 2048. Both limits are themselves
    // allowed.
    const std::size_t bits = BitLength(Significant(key.modulus));
    return bits < info.ulMinKeySize || bits > info.ulMaxKeySize ? kCspKeyNotUsable : kCspOk;
}

CspResult TokenProvider::GenerateRsaKeyPair(const KeyContainer& container, unsigned bits,
                                            KeyUsageChoice usage, std::string_view label,
                                            ContainerKey& out) try {
    if (const CspResult r = CheckOpen(); r != kCspOk) {
        return r;
    }
    if (bits != 2048 && bits != 3072 && bits != 4096) {
        return kCspBadKeySize;
    }
    const bool exchange = usage == KeyUsageChoice::SignatureAndExchange;
    const KeySpec spec = exchange ? AT_KEYEXCHANGE : AT_SIGNATURE;
    ContainerKey existing;
    // A container takes one key of each spec, so a signature key does not stand in the way of an
    // exchange key. As in the import, only kCspNoKeyOfSpec lets the call go on.
    if (const CspResult r = GetKey(container, spec, existing); r != kCspNoKeyOfSpec) {
        return r == kCspOk ? kCspKeySpecTaken : r;
    }

    CK_FUNCTION_LIST& f = *context_.functionList;
    const CK_SESSION_HANDLE s = context_.session;
    const std::string_view name = container.name;
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_ULONG modulusBits = bits;
    // Big-endian 65537, the value 0x010001.
    const std::uint8_t exponent[] = {0x01, 0x00, 0x01};
    CK_BBOOL& exchangeFlag = exchange ? g_true : g_false;

    // Neither template carries a CKA_ID: it is derived from the modulus, which exists only after
    // generation. CompleteKey adds it below.
    std::vector<CK_ATTRIBUTE> publicTemplate = {
        Attr(CKA_CLASS, publicClass),
        Attr(CKA_KEY_TYPE, rsa),
        Attr(CKA_TOKEN, g_true),
        Attr(CKA_PRIVATE, g_false),
        Attr(CKA_VERIFY, g_true),
        Attr(CKA_ENCRYPT, exchangeFlag),
        Attr(CKA_WRAP, exchangeFlag),
        Attr(CKA_MODULUS_BITS, modulusBits),
        Attr(CKA_PUBLIC_EXPONENT, exponent, sizeof exponent),
        Attr(CKA_LABEL, label),
        Attr(CKA_IXA_CONTAINER_NAME, name),
    };
    // Every usage flag is written out: a token's default for CKA_DECRYPT would otherwise decide the key spec.
    std::vector<CK_ATTRIBUTE> privateTemplate = {
        Attr(CKA_CLASS, privateClass),
        Attr(CKA_KEY_TYPE, rsa),
        Attr(CKA_TOKEN, g_true),
        Attr(CKA_PRIVATE, g_true),
        Attr(CKA_SENSITIVE, g_true),
        Attr(CKA_EXTRACTABLE, g_false),
        Attr(CKA_SIGN, g_true),
        Attr(CKA_DECRYPT, exchangeFlag),
        Attr(CKA_UNWRAP, exchangeFlag),
        Attr(CKA_LABEL, label),
        Attr(CKA_IXA_CONTAINER_NAME, name),
    };
    // A token whose answer was lost on the way back (pulled out just then) may have stored the pair all
    // the same: what the container holds now is what a failure may take away again, and nothing else.
    const std::vector<CK_ATTRIBUTE> inContainer = {Attr(CKA_TOKEN, g_true),
                                                   Attr(CKA_IXA_CONTAINER_NAME, name)};
    // Taken before generating, so that a failure can be cleaned up by difference. If this search
    // fails, nothing is generated, as new objects could not be told from old ones.
    std::vector<CK_OBJECT_HANDLE> before;
    CK_RV rv = FindAll(f, s, inContainer, before);
    if (rv != CKR_OK) {
        return rv;
    }
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    ContainerKey made;
    rv = f.C_GenerateKeyPair(s, &mechanism, publicTemplate.data(), publicTemplate.size(),
                             privateTemplate.data(), privateTemplate.size(), &made.publicKey,
                             &made.privateKey);
    if (rv != CKR_OK) {
        std::vector<CK_OBJECT_HANDLE> after;
        // With handles 5 and 6 before and 5, 6 and 7 now, only 7 is destroyed. This is a best
        // effort: the results of the clean-up are ignored, and the caller gets the error of the
        // generation itself.
        if (FindAll(f, s, inContainer, after) == CKR_OK) {
            for (const CK_OBJECT_HANDLE handle : after) {
                if (std::find(before.begin(), before.end(), handle) == before.end()) {
                    f.C_DestroyObject(s, handle);
                }
            }
        }
        return rv;
    }
    made.container = container.name;
    made.spec = spec;
    made.label.assign(label.begin(), label.end());

    // From here the pair exists; a pair without its identifier would be a container no tool pairs up.
    const auto undo = [&](CspResult result) {
        // The outcome of the removal is dropped so that the caller learns the first cause. It
        // works from the handles in `made`, which are set by the time this can run.
        DestroyKey(made);
        return result;
    };
    // The function's own catch block cannot reach `made`, so an exception that got that far would
    // leave the new pair on the token. Catching it here lets `undo` run first.
    try {
        // The token chose the modulus, so it has to be read back. The public key is asked for it,
        // as the object meant to show its numbers.
        if ((rv = ReadAttribute(f, s, made.publicKey, CKA_MODULUS, made.modulus)) != CKR_OK) {
            return undo(rv);
        }
        if ((rv = ReadAttribute(f, s, made.publicKey, CKA_PUBLIC_EXPONENT, made.publicExponent)) != CKR_OK) {
            return undo(rv);
        }
        if (Significant(made.modulus).empty() || Significant(made.publicExponent).empty()) {
            return undo(kCspIncompleteKey);
        }
        // `made` has no identifier yet, so this derives one and writes it to both halves. The
        // public key handle is set, so no further object is created.
        if (const CspResult r = CompleteKey(made); r != kCspOk) {
            return undo(r);
        }
    } catch (...) {
        return undo(kCspInternal);
    }
    out = std::move(made);
    return kCspOk;
} catch (...) {
    return kCspInternal;
}

CspResult TokenProvider::DestroyKey(const ContainerKey& key) try {
    if (const CspResult r = CheckOpen(); r != kCspOk) {
        return r;
    }
    // Only the two handles count; container name, modulus and identifier are not looked at, so
    // they have to come from this session's lookup or creation. The certificate in the container
    // is not touched.
    const HeldContainerObject objects[] = {{ContainerPart::kPrivateKey, key.privateKey},
                                           {ContainerPart::kPublicKey, key.publicKey}};
    return DestroyContainerObjects(*context_.functionList, context_.session, objects);
} catch (...) {
    return kCspInternal;
}
