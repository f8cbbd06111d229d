#include "csp/certificate_request.h"

#include "base/file_writer.h"
#include "base/openssl_ptr.h"
#include "base/utf.h"
#include "csp/der.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string_view>

namespace {

// Upper bounds of RFC 5280 (ub-common-name and the rest), in characters.
constexpr std::size_t kMaxCommonName = 64;
constexpr std::size_t kMaxOrganization = 64;
constexpr std::size_t kMaxOrganizationalUnit = 64;
constexpr std::size_t kMaxLocality = 128;
constexpr std::size_t kMaxState = 128;
constexpr std::size_t kMaxEmail = 255;
// No standard bound for the UID; the longest number with its prefix stays far below this.
constexpr std::size_t kMaxId = 64;

// Whether the UTF-8 text holds at most `limit` characters and none of the control characters
// (C0, DEL, C1), which would show differently in every program that prints the name.
bool FitsTextField(std::string_view text, std::size_t limit) {
    const std::optional<std::u16string> units = Utf8ToUtf16(text);
    if (!units) {
        return false;
    }
    std::size_t characters = 0;
    for (const char16_t u : *units) {
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) {
            return false;
        }
        // A surrogate pair is one character: count its first half only.
        if (u < 0xDC00 || u > 0xDFFF) {
            ++characters;
        }
    }
    return characters <= limit;
}

bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsBlank(std::string_view text) {
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

// One '@' between a local part and a domain with a dot inside it, printable ASCII throughout: what an
// IA5String address needs, without pretending to check more than a CA's mail will.
bool IsPlausibleEmail(std::string_view email) {
    if (email.size() > kMaxEmail) {
        return false;
    }
    for (const char c : email) {
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    const std::size_t at = email.find('@');
    if (at == std::string_view::npos || at == 0 || email.find('@', at + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view domain = email.substr(at + 1);
    const std::size_t dot = domain.find('.');
    return dot != std::string_view::npos && dot != 0 && domain.back() != '.' &&
           domain.find("..") == std::string_view::npos;
}

// Digits; a tax code may carry one '-' between digits, as a branch's code does ("0101234567-001").
bool IsIdNumber(SubjectIdKind kind, std::string_view value) {
    if (value.empty()) {
        return false;
    }
    const std::size_t dash = kind == SubjectIdKind::TaxCode ? value.find('-') : std::string_view::npos;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!IsAsciiDigit(value[i]) && i != dash) {
            return false;
        }
    }
    return dash != 0 && dash != value.size() - 1;
}

std::string_view IdPrefix(SubjectIdKind kind) {
    switch (kind) {
    case SubjectIdKind::TaxCode:
        return "MST:";
    case SubjectIdKind::PersonalId:
        return "CMND:";
    case SubjectIdKind::CitizenId:
        return "CCCD:";
    case SubjectIdKind::None:
        break;
    }
    return {};
}

bool AddEntry(X509_NAME* name, int nid, int type, std::string_view value) {
    if (value.empty()) {
        return true;
    }
    // A string type of its own (not an MBSTRING_ one) makes OpenSSL keep the bytes and the type as
    // given, rather than choosing a type from its defaults.
    return X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

// The subject, from the most general field to the most particular: C, ST, L, O, OU, CN, then the
// e-mail address and the UID. Vietnamese CAs print names the other way round
// ("UID=MST:0101234567, CN=…, L=…, ST=…, C=VN"), which is this order in the encoding. Text fields are
// UTF8String, so Vietnamese stays as typed; the country is a PrintableString and the address an
// IA5String, as RFC 5280 has them.
X509NamePtr SubjectName(const RequestSubject& subject) {
    X509NamePtr name(X509_NAME_new());
    if (!name) {
        return nullptr;
    }
    const std::string uid = subject.idKind == SubjectIdKind::None
                                ? std::string()
                                : std::string(IdPrefix(subject.idKind)) + subject.idValue;
    const bool added =
        AddEntry(name.get(), NID_countryName, V_ASN1_PRINTABLESTRING, subject.country) &&
        AddEntry(name.get(), NID_stateOrProvinceName, V_ASN1_UTF8STRING, subject.state) &&
        AddEntry(name.get(), NID_localityName, V_ASN1_UTF8STRING, subject.locality) &&
        AddEntry(name.get(), NID_organizationName, V_ASN1_UTF8STRING, subject.organization) &&
        AddEntry(name.get(), NID_organizationalUnitName, V_ASN1_UTF8STRING, subject.organizationalUnit) &&
        AddEntry(name.get(), NID_commonName, V_ASN1_UTF8STRING, subject.commonName) &&
        AddEntry(name.get(), NID_pkcs9_emailAddress, V_ASN1_IA5STRING, subject.email) &&
        AddEntry(name.get(), NID_userId, V_ASN1_UTF8STRING, uid);
    return added ? std::move(name) : nullptr;
}

// The token's public key as an OpenSSL key, for the request's SubjectPublicKeyInfo.
EvpPkeyPtr PublicKey(const ContainerKey& key) {
    BigNumPtr n(BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr));
    BigNumPtr e(BN_bin2bn(key.publicExponent.data(), static_cast<int>(key.publicExponent.size()), nullptr));
    ParamBuildPtr build(OSSL_PARAM_BLD_new());
    if (!n || !e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return nullptr;
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    return EvpPkeyPtr(made);
}

// C_Sign with SHA256-RSA (PKCS #1 v1.5): the token hashes and signs in one operation.
CspResult TokenSign(TokenProvider& provider, CK_OBJECT_HANDLE privateKey, const ByteString& data,
                    ByteString& signature) {
    CK_FUNCTION_LIST& f = *provider.context().functionList;
    const CK_SESSION_HANDLE s = provider.context().session;
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = f.C_SignInit(s, &mechanism, privateKey);
    if (rv != CKR_OK) {
        return rv;
    }
    CK_ULONG length = 0;
    auto* input = const_cast<CK_BYTE*>(data.data());
    // Asking for the length leaves the operation active; the second call ends it either way.
    if ((rv = f.C_Sign(s, input, data.size(), nullptr, &length)) != CKR_OK) {
        return rv;
    }
    signature.assign(length, 0);
    if ((rv = f.C_Sign(s, input, data.size(), signature.data(), &length)) != CKR_OK) {
        return rv;
    }
    signature.resize(std::min<std::size_t>(length, signature.size()));
    return kCspOk;
}

bool PemBytes(X509_REQ* req, ByteString& out) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), req) != 1) {
        return false;
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0) {
        return false;
    }
    out.assign(data, data + length);
    return true;
}

// Whether a file can be made at `path`: its folder exists and takes new files, and nothing but a
// regular file stands at the name (never a link, a device or a folder). Checked before the token spends
// seconds on a key that then could not be used; what a killed earlier run left beside it goes first.
bool CanWriteAt(const std::string& path) {
    const bool writable = CheckWritableTarget(path).ok();
    if (writable) {
        RemoveStrayTemporaries(path);
    }
    return writable;
}

// The request for the key pair a container holds already.
CspResult RequestForContainerKey(TokenProvider& provider, const KeyRequest& request, KeyRequestResult& out) {
    KeyContainer container;
    if (const CspResult r = provider.OpenContainer(request.container, container); r != kCspOk) {
        return r;
    }
    ContainerKey key;
    CspResult r = provider.GetKey(container, AT_KEYEXCHANGE, key);
    if (r == kCspNoKeyOfSpec) {
        r = provider.GetKey(container, AT_SIGNATURE, key);
    }
    if (r != kCspOk) {
        return r;
    }
    // A pair generated by a run killed before it was whole: completed before any request names it.
    if ((r = provider.CompleteKey(key)) != kCspOk) {
        return r;
    }
    ByteString bytes;
    if ((r = SignRequest(provider, key, request.subject, request.format, bytes)) != kCspOk) {
        return r;
    }
    if ((r = WriteRequestFile(request.path, bytes)) != kCspOk) {
        return r;
    }
    out.container = container.name;
    out.request = std::move(bytes);
    return kCspOk;
}

// Destroys a generated key again unless told to keep it, on every way out (exceptions included).
class KeyUndo {
public:
    KeyUndo(TokenProvider& provider, const ContainerKey& key) : provider_(provider), key_(key) {}
    ~KeyUndo() {
        if (!kept_) {
            provider_.DestroyKey(key_);
        }
    }
    KeyUndo(const KeyUndo&) = delete;
    KeyUndo& operator=(const KeyUndo&) = delete;
    void keep() { kept_ = true; }

private:
    TokenProvider& provider_;
    const ContainerKey& key_;
    bool kept_ = false;
};

} // namespace

SubjectField CheckRequestSubject(const RequestSubject& subject) {
    if (IsBlank(subject.commonName) || !FitsTextField(subject.commonName, kMaxCommonName)) {
        return SubjectField::CommonName;
    }
    if (!FitsTextField(subject.organization, kMaxOrganization)) {
        return SubjectField::Organization;
    }
    if (!FitsTextField(subject.organizationalUnit, kMaxOrganizationalUnit)) {
        return SubjectField::OrganizationalUnit;
    }
    if (!FitsTextField(subject.locality, kMaxLocality)) {
        return SubjectField::Locality;
    }
    if (!FitsTextField(subject.state, kMaxState)) {
        return SubjectField::State;
    }
    if (!subject.country.empty() && (subject.country.size() != 2 || !IsAsciiLetter(subject.country[0]) ||
                                     !IsAsciiLetter(subject.country[1]))) {
        return SubjectField::Country;
    }
    if (!subject.email.empty() && !IsPlausibleEmail(subject.email)) {
        return SubjectField::Email;
    }
    if (subject.idKind == SubjectIdKind::None
            ? !subject.idValue.empty()
            : !IsIdNumber(subject.idKind, subject.idValue) ||
                  IdPrefix(subject.idKind).size() + subject.idValue.size() > kMaxId) {
        return SubjectField::Id;
    }
    return SubjectField::None;
}

CspResult SignRequest(TokenProvider& provider, const ContainerKey& key, const RequestSubject& subject,
                      RequestFormat format, ByteString& out) try {
    if (!provider.IsOpen()) {
        return kCspNotOpen;
    }
    if (CheckRequestSubject(subject) != SubjectField::None) {
        return kCspBadSubject;
    }
    const EvpPkeyPtr publicKey = PublicKey(key);
    if (!publicKey) {
        return kCspIncompleteKey;
    }
    const X509NamePtr name = SubjectName(subject);
    X509ReqPtr req(X509_REQ_new());
    if (!name || !req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
        X509_REQ_set_subject_name(req.get(), name.get()) != 1 ||
        X509_REQ_set_pubkey(req.get(), publicKey.get()) != 1) {
        return kCspInternal;
    }

    // The CertificationRequestInfo goes to the token as DER; the token's signature and its algorithm
    // complete the request around it.
    ByteString info;
    if (!EncodeDer(req.get(), i2d_re_X509_REQ_tbs, info)) {
        return kCspInternal;
    }
    ByteString signature;
    if (const CspResult r = TokenSign(provider, key.privateKey, info, signature); r != kCspOk) {
        return r;
    }
    X509AlgorPtr algorithm(X509_ALGOR_new());
    Asn1BitStringPtr bits(ASN1_BIT_STRING_new());
    if (!algorithm || !bits ||
        X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256WithRSAEncryption), V_ASN1_NULL, nullptr) !=
            1 ||
        X509_REQ_set1_signature_algo(req.get(), algorithm.get()) != 1 ||
        ASN1_BIT_STRING_set(bits.get(), signature.data(), static_cast<int>(signature.size())) != 1) {
        return kCspInternal;
    }
    // A signature is a whole number of bytes: without this OpenSSL would drop trailing zero bits.
    bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    X509_REQ_set0_signature(req.get(), bits.release());

    ByteString bytes;
    const bool encoded =
        format == RequestFormat::Pem ? PemBytes(req.get(), bytes) : EncodeDer(req.get(), i2d_X509_REQ, bytes);
    if (!encoded) {
        return kCspInternal;
    }
    out = std::move(bytes);
    return kCspOk;
} catch (...) {
    return kCspInternal;
}

CspResult WriteRequestFile(const std::string& path, const ByteString& bytes) try {
    const FileWriteResult written =
        WriteFileReplacing(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return written.ok() ? kCspOk : kCspRequestFileError;
} catch (...) {
    return kCspRequestFileError;
}

CspResult GenerateKeyAndRequest(TokenProvider& provider, const KeyRequest& request,
                                KeyRequestResult& out) try {
    if (request.container.empty() && request.bits != 2048 && request.bits != 3072 && request.bits != 4096) {
        return kCspBadKeySize;
    }
    if (CheckRequestSubject(request.subject) != SubjectField::None) {
        return kCspBadSubject;
    }
    if (!provider.IsOpen()) {
        return kCspNotOpen;
    }
    if (!CanWriteAt(request.path)) {
        return kCspRequestFileError;
    }
    if (!request.container.empty()) {
        return RequestForContainerKey(provider, request, out);
    }
    KeyContainer container;
    if (const CspResult r = provider.OpenNewContainer(container); r != kCspOk) {
        return r;
    }
    ContainerKey key;
    if (const CspResult r = provider.GenerateRsaKeyPair(container, request.bits, request.usage,
                                                        request.subject.commonName, key);
        r != kCspOk) {
        return r;
    }
    // A key whose request never left is of no use: nobody can get a certificate for it.
    KeyUndo undo(provider, key);
    ByteString bytes;
    if (const CspResult r = SignRequest(provider, key, request.subject, request.format, bytes); r != kCspOk) {
        return r;
    }
    if (const CspResult r = WriteRequestFile(request.path, bytes); r != kCspOk) {
        return r;
    }
    undo.keep();
    out.container = container.name;
    out.request = std::move(bytes);
    return kCspOk;
} catch (...) {
    return kCspInternal;
}
