#include "token/certificates.h"

#include "base/utf.h"
#include "p11/limits.h"
#include "x509/certificate_outline.h"
#include "x509/subject_name.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <openssl/evp.h>
#include <span>
#include <vector>

namespace {

// One attribute of a read template; `extraZero` gives its buffer one zero byte past the value.
struct ReadAttribute {
    CK_ATTRIBUTE_TYPE type;
    bool extraZero = false;
};

constexpr ReadAttribute kContainer{CKA_IXA_CONTAINER_NAME};
constexpr ReadAttribute kLabel{CKA_LABEL, true};

constexpr ReadAttribute kListCertificate[] = {
    {CKA_CLASS}, {CKA_CERTIFICATE_TYPE}, kLabel, {CKA_VALUE}, kContainer,
};
constexpr ReadAttribute kDeleteCertificate[] = {
    {CKA_CLASS},
    {CKA_CERTIFICATE_TYPE},
    kLabel,
    kContainer,
};
constexpr ReadAttribute kListPublicKey[] = {
    {CKA_CLASS}, {CKA_KEY_TYPE}, {CKA_MODULUS}, {CKA_PUBLIC_EXPONENT}, kContainer, kLabel,
};
constexpr ReadAttribute kDeletePublicKey[] = {
    {CKA_CLASS}, {CKA_KEY_TYPE}, {CKA_MODULUS}, {CKA_PUBLIC_EXPONENT}, kContainer,
};
constexpr ReadAttribute kListPrivateKey[] = {
    {CKA_CLASS},   {CKA_KEY_TYPE}, {CKA_ID, true}, {CKA_SENSITIVE, true},
    {CKA_DECRYPT}, {CKA_SIGN},     {CKA_MODULUS},  {CKA_PUBLIC_EXPONENT},
    kContainer,    kLabel,
};
constexpr ReadAttribute kIdentity[] = {{CKA_CLASS}, kLabel, {CKA_ID}, kContainer};
constexpr ReadAttribute kDeletePrivateKey[] = {
    {CKA_CLASS},   {CKA_KEY_TYPE},        {CKA_ID, true}, {CKA_SENSITIVE, true}, {CKA_DECRYPT}, {CKA_SIGN},
    {CKA_MODULUS}, {CKA_PUBLIC_EXPONENT}, kContainer,
};

// The attributes of one object, read the two-call way into buffers of our own.
class ObjectAttributes {
public:
    // False when either call fails or an answer cannot be trusted; the object is then passed over.
    // `foreign` tells why: true when the object simply lacks an attribute we read or hides it (the first
    // call's CKR_ATTRIBUTE_TYPE_INVALID or CKR_ATTRIBUTE_SENSITIVE), false when the token failed.
    bool Read(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
              std::span<const ReadAttribute> wanted) {
        template_.assign(wanted.size(), CK_ATTRIBUTE{});
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            template_[i].type = wanted[i].type;
        }
        const CK_RV first = f.C_GetAttributeValue(session, object, template_.data(), template_.size());
        foreign = first == CKR_ATTRIBUTE_TYPE_INVALID || first == CKR_ATTRIBUTE_SENSITIVE;
        if (first != CKR_OK) {
            return false;
        }
        buffers_.assign(wanted.size(), {});
        std::vector<CK_ULONG> lengths(wanted.size());
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            lengths[i] = template_[i].ulValueLen;
            if (lengths[i] == CK_UNAVAILABLE_INFORMATION || lengths[i] > p11::kLargestAttribute) {
                return false;
            }
            buffers_[i].assign(lengths[i] + (wanted[i].extraZero ? 1 : 0), 0);
            template_[i].pValue = buffers_[i].empty() ? nullptr : buffers_[i].data();
        }
        if (f.C_GetAttributeValue(session, object, template_.data(), template_.size()) != CKR_OK) {
            return false;
        }
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (template_[i].ulValueLen > lengths[i]) {
                return false;
            }
        }
        return true;
    }

    bool foreign = false;

    const CK_ATTRIBUTE* data() const { return template_.data(); }
    CK_ULONG size() const { return template_.size(); }

    std::span<const std::uint8_t> Value(CK_ATTRIBUTE_TYPE type) const {
        for (const CK_ATTRIBUTE& a : template_) {
            if (a.type == type && a.pValue != nullptr) {
                return {static_cast<const std::uint8_t*>(a.pValue), a.ulValueLen};
            }
        }
        return {};
    }

private:
    std::vector<CK_ATTRIBUTE> template_;
    std::vector<std::vector<std::uint8_t>> buffers_;
};

// The search loop. `visit(handle, attributes)` sees every object whose attributes could be read,
// after DecodeObjectAttributes has set the context's texts; it returns false to end the search.
// True when the search saw every object it was meant to: no search call failed, and every object
// passed over was a foreign one.
template <class Visit>
bool SearchObjects(TokenContext& context, CK_OBJECT_CLASS objectClass, std::span<const ReadAttribute> read,
                   Visit&& visit) {
    if (context.functionList == nullptr) {
        return false;
    }
    CK_FUNCTION_LIST& f = *context.functionList;
    bool whole = true;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_TOKEN, &onToken, sizeof onToken},
    };
    // Its answer is not examined: a search that did not start makes C_FindObjects fail at once.
    f.C_FindObjectsInit(context.session, search, 2);
    for (;;) {
        context.labelText.clear();
        context.containerName.clear();
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        if (f.C_FindObjects(context.session, &object, 1, &found) != CKR_OK) {
            whole = false;
            break;
        }
        if (found != 1) {
            break;
        }
        ObjectAttributes attributes;
        if (!attributes.Read(f, context.session, object, read)) {
            whole = whole && attributes.foreign;
            continue;
        }
        DecodeObjectAttributes(attributes.data(), attributes.size(), context);
        if (!visit(object, attributes)) {
            break;
        }
    }
    return f.C_FindObjectsFinal(context.session) == CKR_OK && whole;
}

// Both take an attribute that carries a value (see DecodeObjectAttributes).
std::u16string Utf8Text(const CK_ATTRIBUTE& a) {
    if (a.ulValueLen == 0) {
        return {};
    }
    return Utf8ToUtf16Bytewise(std::string_view(static_cast<const char*>(a.pValue), a.ulValueLen));
}

std::u16string LabelText(const CK_ATTRIBUTE& a) {
    if (a.pValue == nullptr) {
        return std::u16string(kLabelNull);
    }
    if (static_cast<const std::uint8_t*>(a.pValue)[a.ulValueLen] != 0) {
        return std::u16string(kLabelNotString);
    }
    if (a.ulValueLen == 0) {
        return std::u16string(kLabelNull);
    }
    return Utf8Text(a);
}

// Decodings by the SHA-256 of their value. Each holder takes its own reference, so the cache can be
// emptied whenever it grows past a few listings' worth without freeing a certificate in use.
class DecodeCache {
public:
    X509Ptr Decode(std::span<const std::uint8_t> der) {
        Digest digest{};
        unsigned int length = 0;
        if (EVP_Digest(der.data(), der.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
            return Fresh(der);
        }
        const std::lock_guard lock(mutex_);
        if (const auto found = decoded_.find(digest); found != decoded_.end()) {
            return Shared(found->second.get());
        }
        X509Ptr cert = Fresh(der);
        if (cert) {
            if (decoded_.size() >= kMostKept) {
                decoded_.clear();
            }
            decoded_.emplace(digest, Shared(cert.get()));
        }
        return cert;
    }

private:
    using Digest = std::array<unsigned char, 32>;
    static constexpr std::size_t kMostKept = 4 * kCertificateTableSlots;

    static X509Ptr Fresh(std::span<const std::uint8_t> der) {
        const unsigned char* p = der.data();
        return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    }
    static X509Ptr Shared(X509* cert) {
        X509_up_ref(cert);
        return X509Ptr(cert);
    }

    std::mutex mutex_;
    std::map<Digest, X509Ptr> decoded_;
};

DecodeCache& TheDecodeCache() {
    // Never destroyed, like the table whose certificates it shares.
    static DecodeCache* const cache = new DecodeCache;
    return *cache;
}

bool ListKeys(TokenContext& context, CK_OBJECT_CLASS objectClass, std::span<const ReadAttribute> read,
              std::array<std::u16string, kCertificateTableSlots>& containers, ObjectNames& names) {
    std::size_t count = 0;
    return SearchObjects(context, objectClass, read, [&](CK_OBJECT_HANDLE, const ObjectAttributes&) {
        const std::size_t slot = count++;
        names[slot] = context.labelText;
        containers[slot] = context.containerName;
        return count < kCertificateTableSlots;
    });
}

void DeleteFirst(TokenContext& context, CK_OBJECT_CLASS objectClass, std::span<const ReadAttribute> read,
                 std::u16string_view container) {
    SearchObjects(context, objectClass, read, [&](CK_OBJECT_HANDLE object, const ObjectAttributes&) {
        if (context.containerName != container) {
            return true;
        }
        // Destroyed while the search is active; the search ends right after, so one object goes.
        context.functionList->C_DestroyObject(context.session, object);
        return false;
    });
}

} // namespace

ListedCertificate::ListedCertificate(std::span<const std::uint8_t> der) {
    const std::optional<CertificateOutline> outline = ReadCertificateOutline(der);
    if (!outline) {
        return;
    }
    der_.assign(der.begin(), der.end());
    notBefore_ = outline->notBefore;
    notAfter_ = outline->notAfter;
}

X509* ListedCertificate::get() const {
    if (!tried_ && !der_.empty()) {
        decoded_ = TheDecodeCache().Decode(der_);
        tried_ = true;
    }
    return decoded_.get();
}

void ListedCertificate::reset() {
    *this = ListedCertificate();
}

CertificateTable& TheCertificateTable() {
    // Never destroyed: see the header.
    static CertificateTable* const table = new CertificateTable;
    return *table;
}

void ClearCertificateTable() {
    CertificateTable& table = TheCertificateTable();
    for (std::size_t i = 0; i < kCertificateTableSlots; ++i) {
        table.contexts[i].reset();
        table.certContainers[i].clear();
        table.publicKeyContainers[i].clear();
        table.privateKeyContainers[i].clear();
    }
}

bool ListCertificates(TokenContext& context, ObjectNames& names) {
    CertificateTable& table = TheCertificateTable();
    std::size_t count = 0;
    return SearchObjects(context, CKO_CERTIFICATE, kListCertificate,
                         [&](CK_OBJECT_HANDLE, const ObjectAttributes& attributes) {
                             const std::size_t slot = count++;
                             const std::span<const std::uint8_t> value = attributes.Value(CKA_VALUE);
                             const std::optional<CertificateOutline> outline = ReadCertificateOutline(value);
                             names[slot] = outline ? CertificateDisplayName(SubjectString(outline->subject))
                                                   : std::u16string();
                             table.contexts[slot] = ListedCertificate(value);
                             table.certContainers[slot] = context.containerName;
                             return count < kCertificateTableSlots;
                         });
}

bool ListPublicKeys(TokenContext& context, ObjectNames& names) {
    return ListKeys(context, CKO_PUBLIC_KEY, kListPublicKey, TheCertificateTable().publicKeyContainers,
                    names);
}

bool ListPrivateKeys(TokenContext& context, ObjectNames& names) {
    return ListKeys(context, CKO_PRIVATE_KEY, kListPrivateKey, TheCertificateTable().privateKeyContainers,
                    names);
}

void DecodeObjectAttributes(const CK_ATTRIBUTE* attributes, CK_ULONG count, TokenContext& context) {
    if (attributes == nullptr) {
        return;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = attributes[i];
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || (a.pValue == nullptr && a.ulValueLen != 0)) {
            continue;
        }
        if (a.type == CKA_IXA_CONTAINER_NAME) {
            context.containerName = Utf8Text(a);
        } else if (a.type == CKA_LABEL || a.type == CKA_APPLICATION) {
            context.labelText = LabelText(a);
        }
    }
}

void DeleteCertificate(std::u16string_view container, TokenContext& context) {
    DeleteFirst(context, CKO_CERTIFICATE, kDeleteCertificate, container);
}

void DeletePublicKey(std::u16string_view container, TokenContext& context) {
    DeleteFirst(context, CKO_PUBLIC_KEY, kDeletePublicKey, container);
}

void DeletePrivateKey(std::u16string_view container, TokenContext& context) {
    DeleteFirst(context, CKO_PRIVATE_KEY, kDeletePrivateKey, container);
}

bool ReadObjectIdentities(TokenContext& context, std::vector<ObjectIdentity>& out) {
    out.clear();
    bool whole = true;
    for (const CK_OBJECT_CLASS objectClass : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        whole = SearchObjects(context, objectClass, kIdentity,
                              [&](CK_OBJECT_HANDLE, const ObjectAttributes& attributes) {
                                  const auto label = attributes.Value(CKA_LABEL);
                                  const auto id = attributes.Value(CKA_ID);
                                  out.push_back({objectClass, context.containerName,
                                                 std::string(label.begin(), label.end()),
                                                 std::string(id.begin(), id.end())});
                                  return true;
                              }) &&
                whole;
    }
    return whole;
}

std::optional<std::vector<CK_OBJECT_HANDLE>> ReadObjectHandles(TokenContext& context) {
    // Far beyond what a token's memory holds; a module that keeps answering is not listed further.
    constexpr std::size_t kMostObjects = 65536;
    constexpr CK_ULONG kBatch = 64;
    if (context.functionList == nullptr) {
        return std::nullopt;
    }
    CK_FUNCTION_LIST& f = *context.functionList;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE search[] = {{CKA_TOKEN, &onToken, sizeof onToken}};
    if (f.C_FindObjectsInit(context.session, search, 1) != CKR_OK) {
        return std::nullopt;
    }
    std::vector<CK_OBJECT_HANDLE> handles;
    bool whole = true;
    for (;;) {
        CK_OBJECT_HANDLE batch[kBatch] = {};
        CK_ULONG found = 0;
        if (f.C_FindObjects(context.session, batch, kBatch, &found) != CKR_OK || found > kBatch ||
            handles.size() + found > kMostObjects) {
            whole = false;
            break;
        }
        if (found == 0) {
            break;
        }
        handles.insert(handles.end(), batch, batch + found);
    }
    if (f.C_FindObjectsFinal(context.session) != CKR_OK || !whole) {
        return std::nullopt;
    }
    std::sort(handles.begin(), handles.end());
    return handles;
}
