// The token's certificates and keys as the certificates page sees them: listing them into the
// process-wide CertificateTable, and deleting one object of a key container.
//
// A key container is the set of objects whose container-name attribute (CKA_IXA_CONTAINER_NAME)
// holds the same text; that equality is the only link between a certificate and its keys. Names are
// read as UTF-8; a byte where no valid UTF-8 sequence starts stands for itself (U+00xx), so any value
// gives a stable text that compares equal to itself on the next read.
//
// Every operation takes a context with an open session on which the user is logged in (private keys
// are visible only then). None shows anything or throws; the listings tell only whether they saw the
// whole token, and the caller reads the table or the token again.
//
// The search loop, shared by listings and deletions: C_FindObjectsInit on CKA_CLASS and CKA_TOKEN,
// then one handle per C_FindObjects, two C_GetAttributeValue per object (lengths, then values into
// zero-filled buffers), DecodeObjectAttributes, and C_FindObjectsFinal however the loop ends.
// By design:
//   - an object whose attributes cannot be read (either C_GetAttributeValue fails, as it does for an
//     object without the container-name attribute) is passed over and the search goes on with the
//     next one; it takes no slot and is never destroyed. One foreign or damaged object must not hide
//     the certificates that follow it, nor protect them from deletion;
//   - an attribute length the module cannot give (CK_UNAVAILABLE_INFORMATION) or beyond 1 MiB counts
//     as unreadable too, as does a second answer longer than the buffer it was given;
//   - a certificate whose CKA_VALUE has no certificate's frame keeps its slot and its container name
//     with an empty certificate and an empty display name, so the page can still show its container.
//     The display name comes from the subject as encoded; the value is decoded in full only when
//     someone asks for it (ListedCertificate).
// The key listings also read CKA_LABEL, so a key is named by its label (see DecodeObjectAttributes).
#pragma once

#include "base/openssl_ptr.h"
#include "token/context.h"

#include <array>
#include <cstddef>
#include <openssl/x509.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t kCertificateTableSlots = 30;

// The label texts DecodeObjectAttributes gives for a label that has no text of its own (see there). They
// stand for the missing value, so no front end shows them as a name.
inline constexpr std::u16string_view kLabelNotString = u"[!! NOT STRING !!]";
inline constexpr std::u16string_view kLabelNull = u"[!! NULL !!]";

// What each listing fills place for place with the table: display names of certificates, labels of
// keys. Places beyond the objects found keep what the caller put there.
using ObjectNames = std::array<std::u16string, kCertificateTableSlots>;

// A certificate as a listing found it: its DER value, its validity period, and the full decoding,
// made on first use. The listing reads only what the list shows (token/certificates.cpp); the viewer,
// show-cert and export-cert decode. Decodings are shared by the value's digest across listings, so a
// list read again after a change decodes nothing it decoded before.
class ListedCertificate {
public:
    ListedCertificate() = default;
    // A value without a certificate's frame (x509/certificate_outline.h) gives an empty one.
    explicit ListedCertificate(std::span<const std::uint8_t> der);

    // The decoded certificate; null for an empty slot or a value that does not decode. Owned by this
    // object (the decoding is shared, each holder keeps a reference).
    X509* get() const;
    explicit operator bool() const { return get() != nullptr; }
    friend bool operator==(const ListedCertificate& c, std::nullptr_t) { return c.get() == nullptr; }

    bool empty() const { return der_.empty(); }
    std::span<const std::uint8_t> der() const { return der_; }
    // Seconds since 1970 (UTC); nullopt for an empty slot or a time the value does not give in DER.
    std::optional<long long> notBefore() const { return notBefore_; }
    std::optional<long long> notAfter() const { return notAfter_; }
    void reset();

private:
    std::vector<std::uint8_t> der_;
    std::optional<long long> notBefore_;
    std::optional<long long> notAfter_;
    mutable X509Ptr decoded_;
    mutable bool tried_ = false;
};

// Four independent columns; place i of a column is the i-th object its listing found, in search
// order. Slot 3 of the certificate columns and slot 3 of a key column are unrelated objects.
struct CertificateTable {
    // Empty for an empty slot or a value without a certificate's frame.
    std::array<ListedCertificate, kCertificateTableSlots> contexts;
    std::array<std::u16string, kCertificateTableSlots> certContainers;
    std::array<std::u16string, kCertificateTableSlots> publicKeyContainers;
    std::array<std::u16string, kCertificateTableSlots> privateKeyContainers;

    CertificateTable() = default;
    CertificateTable(const CertificateTable&) = delete;
    CertificateTable& operator=(const CertificateTable&) = delete;
};

// The one table of the process. It lives until the process ends (it is never destroyed, so no
// certificate is freed after the crypto library has shut down). Used from the UI thread only.
CertificateTable& TheCertificateTable();

// Drops every certificate and empties every container name.
void ClearCertificateTable();

// Fill their columns of the table and `names` with at most 30 objects of their class. True when the
// listing is whole: every search call succeeded and every object passed over lacks or hides an attribute
// (a foreign object) rather than having failed to answer. A caller that must know what is left on the
// token, such as a deletion checking its work, cannot trust a listing that is not whole.
bool ListCertificates(TokenContext& context, ObjectNames& names);
bool ListPublicKeys(TokenContext& context, ObjectNames& names);
bool ListPrivateKeys(TokenContext& context, ObjectNames& names);

// Walks a template that C_GetAttributeValue has filled and sets the context's scratch texts:
//   - CKA_IXA_CONTAINER_NAME → containerName, exactly ulValueLen bytes read as UTF-8 (see above);
//   - CKA_LABEL, CKA_APPLICATION → labelText: "[!! NOT STRING !!]" when the byte just after the value
//     is not zero, "[!! NULL !!]" for an empty value, otherwise the value read as UTF-8. The later of
//     the two wins. The caller promises one readable byte after each such value (the zero byte the
//     search loop adds to their buffers).
// Other attributes have no effect, and neither has an attribute the module could not give.
void DecodeObjectAttributes(const CK_ATTRIBUTE* attributes, CK_ULONG count, TokenContext& context);

// Destroy the first object of their class, in search order, whose container name equals `container`
// (UTF-16 unit for unit, case included). At most one object per call; nothing when none matches.
// C_DestroyObject's answer is not examined: an object it refuses simply stays.
void DeleteCertificate(std::u16string_view container, TokenContext& context);
void DeletePublicKey(std::u16string_view container, TokenContext& context);
void DeletePrivateKey(std::u16string_view container, TokenContext& context);

// What names an object in a PKCS#11 URI, with the container the listings put it in.
struct ObjectIdentity {
    CK_OBJECT_CLASS objectClass = 0;
    std::u16string container; // as the listings read it
    std::string label;        // CKA_LABEL's bytes
    std::string id;           // CKA_ID's bytes
};

// The certificates, public keys and private keys of the token, class by class in that order and in
// search order within a class, passing over what the listings pass over. False when a search was not
// whole (see ListCertificates); `out` then holds what could be read.
bool ReadObjectIdentities(TokenContext& context, std::vector<ObjectIdentity>& out);

// The handles of every token object the session sees, of any class, in ascending order; nothing when a
// search call fails or the token answers with more objects than any token holds. One search and no
// attribute read: a cheap way to tell whether objects came or went since the last listing.
std::optional<std::vector<CK_OBJECT_HANDLE>> ReadObjectHandles(TokenContext& context);
