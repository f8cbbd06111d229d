#include "x509/certificate_fields.h"

#include "base/openssl_ptr.h"
#include "base/utf.h"
#include "text/lang_text.h"
#include "text/visible_text.h"
#include "x509/subject_name.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <string>
#include <string_view>
#include <utility>

namespace {

using Text = std::u16string;

Text Ascii(std::string_view text) {
    return Text(text.begin(), text.end());
}

std::string BioContents(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

Text Dotted(const ASN1_OBJECT* object) {
    const int length = OBJ_obj2txt(nullptr, 0, object, 1);
    if (length <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    OBJ_obj2txt(text.data(), length + 1, object, 1);
    text.resize(static_cast<std::size_t>(length));
    return Ascii(text);
}

// Hex in lines of 16 bytes, for the detail pane of long values.
Text HexLines(const unsigned char* data, std::size_t size) {
    Text text;
    for (std::size_t at = 0; at < size; at += 16) {
        if (at != 0) {
            text += u'\n';
        }
        text += HexBytes(data + at, std::min<std::size_t>(16, size - at));
    }
    return text;
}

Text Join(const std::vector<Text>& parts, std::u16string_view separator) {
    Text text;
    for (const Text& part : parts) {
        if (!text.empty()) {
            text += separator;
        }
        text += part;
    }
    return text;
}

// A string value as its characters. T61String is read as UTF-8 first, the way the platform writes
// it, which is also how subject strings read it.
Text StringText(const ASN1_STRING* value) {
    if (value == nullptr) {
        return {};
    }
    if (ASN1_STRING_type(value) == V_ASN1_T61STRING) {
        return Utf8ToUtf16Bytewise(
            std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                             static_cast<std::size_t>(ASN1_STRING_length(value))));
    }
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) {
        return {};
    }
    Text text = Utf8ToUtf16Bytewise(std::string_view(reinterpret_cast<const char*>(utf8), length));
    OPENSSL_free(utf8);
    return text;
}

// The most specific common name (the last one encoded, the first one read), else the whole name.
Text SimpleName(const X509_NAME* name) {
    int found = -1;
    for (int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1); at >= 0;
         at = X509_NAME_get_index_by_NID(name, NID_commonName, at)) {
        found = at;
    }
    if (found >= 0) {
        Text common = StringText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, found)));
        if (!common.empty()) {
            return common;
        }
    }
    return SubjectString(name);
}

// One "KEY = value" line per attribute, in the order of the subject string.
Text NameLines(const X509_NAME* name) {
    std::map<int, std::vector<const X509_NAME_ENTRY*>, std::greater<>> rdns;
    for (int at = 0; at < X509_NAME_entry_count(name); ++at) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, at);
        rdns[X509_NAME_ENTRY_set(entry)].push_back(entry);
    }
    std::vector<Text> lines;
    for (const auto& [set, entries] : rdns) {
        for (const X509_NAME_ENTRY* entry : entries) {
            X509_NAME* single = X509_NAME_new();
            if (single == nullptr) {
                continue;
            }
            X509_NAME_add_entry(single, entry, -1, 0);
            Text line = SubjectString(single);
            X509_NAME_free(single);
            if (const std::size_t eq = line.find(u'='); eq != Text::npos) {
                line.replace(eq, 1, u" = ");
            }
            // A line break inside a value must not pass for the start of the next attribute.
            lines.push_back(VisibleText(line));
        }
    }
    return Join(lines, u"\n");
}

Text UtcText(std::time_t time) {
    std::tm parts{};
    gmtime_r(&time, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%d/%m/%Y %H:%M:%S UTC", &parts);
    return Ascii(buffer);
}

std::time_t TimeOf(const ASN1_TIME* time) {
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
        return 0;
    }
    return timegm(&parts);
}

Text SignatureAlgorithmName(int nid, const X509_ALGOR* algorithm) {
    static const std::map<int, std::string_view> kNames = {
        {NID_md5WithRSAEncryption, "md5RSA"},
        {NID_sha1WithRSAEncryption, "sha1RSA"},
        {NID_sha224WithRSAEncryption, "sha224RSA"},
        {NID_sha256WithRSAEncryption, "sha256RSA"},
        {NID_sha384WithRSAEncryption, "sha384RSA"},
        {NID_sha512WithRSAEncryption, "sha512RSA"},
        {NID_ecdsa_with_SHA1, "sha1ECDSA"},
        {NID_ecdsa_with_SHA256, "sha256ECDSA"},
        {NID_ecdsa_with_SHA384, "sha384ECDSA"},
        {NID_ecdsa_with_SHA512, "sha512ECDSA"},
        {NID_dsaWithSHA1, "sha1DSA"},
        {NID_rsassaPss, "RSASSA-PSS"},
        {NID_ED25519, "Ed25519"},
        {NID_ED448, "Ed448"},
    };
    if (const auto found = kNames.find(nid); found != kNames.end()) {
        return Ascii(found->second);
    }
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    return Dotted(object);
}

Text HashName(const X509& cert) {
    int hash = NID_undef;
    // Reads the cached signature details; the certificate does not change.
    if (X509_get_signature_info(const_cast<X509*>(&cert), &hash, nullptr, nullptr, nullptr) != 1 ||
        hash == NID_undef) {
        return {};
    }
    Text name = Ascii(OBJ_nid2sn(hash));
    for (char16_t& c : name) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return name;
}

struct Extracted {
    Text value;
    Text detail;
};

// Reads an extension's value with the extension's own type, freed with it.
template <class T> struct Decoded {
    T* value;
    void (*release)(T*);
    explicit Decoded(X509_EXTENSION* extension, void (*freeFunction)(T*))
        : value(static_cast<T*>(X509V3_EXT_d2i(extension))), release(freeFunction) {}
    ~Decoded() {
        if (value != nullptr) {
            release(value);
        }
    }
    Decoded(const Decoded&) = delete;
    Decoded& operator=(const Decoded&) = delete;
};

class Extractor {
public:
    Extractor(const X509& cert, const CertificateText& text) : cert_(cert), text_(text) {}

    CertificateFields Run();

private:
    Text T(LangKey key) const { return text_ ? text_(key) : Text(); }

    void Add(LangKey key, Text value, Text detail = {}) {
        CertificateField field;
        field.labelKey = key;
        field.detail = detail.empty() ? value : std::move(detail);
        field.value = std::move(value);
        fields_.details.push_back(std::move(field));
    }
    void AddTime(LangKey key, std::time_t time) {
        Add(key, UtcText(time));
        fields_.details.back().time = time;
    }

    void AddPublicKey();
    void AddExtension(X509_EXTENSION* extension);
    std::optional<Extracted> KeyUsage(X509_EXTENSION* extension);
    std::optional<Extracted> ExtendedKeyUsage(X509_EXTENSION* extension);
    std::optional<Extracted> BasicConstraints(X509_EXTENSION* extension);
    std::optional<Extracted> SubjectKeyId(X509_EXTENSION* extension);
    std::optional<Extracted> AuthorityKeyId(X509_EXTENSION* extension);
    std::optional<Extracted> AltNames(X509_EXTENSION* extension);
    std::optional<Extracted> CrlDistributionPoints(X509_EXTENSION* extension);
    std::optional<Extracted> AuthorityInfoAccess(X509_EXTENSION* extension);
    std::optional<Extracted> Printed(X509_EXTENSION* extension);
    void AddThumbprint(LangKey key, const EVP_MD* digest);
    Text GeneralNameText(const GENERAL_NAME* name) const;
    std::vector<Text> GeneralNamesTexts(const GENERAL_NAMES* names) const;
    Text PolicyLine(const Text& line) const;

    const X509& cert_;
    const CertificateText& text_;
    CertificateFields fields_;
    std::vector<Text> usagePurposes_;
    std::vector<Text> extendedPurposes_;
    bool limitsPurposes_ = false;
};

// The kinds of name OpenSSL prints, each before the first ':' of its text, in English.
constexpr std::pair<int, LangKey> kNameKinds[] = {
    {GEN_EMAIL, LangKey::kNameEmail},       {GEN_DNS, LangKey::kNameDns},
    {GEN_URI, LangKey::kNameUri},           {GEN_IPADD, LangKey::kNameIp},
    {GEN_DIRNAME, LangKey::kNameDirectory}, {GEN_RID, LangKey::kNameRegisteredId},
    {GEN_OTHERNAME, LangKey::kNameOther},   {GEN_X400, LangKey::kNameX400},
    {GEN_EDIPARTY, LangKey::kNameEdiParty},
};

// The name as "kind:value", the kind in the user's language (OpenSSL's word where the language file
// has none).
Text Extractor::GeneralNameText(const GENERAL_NAME* name) const {
    int type = 0;
    const void* value = GENERAL_NAME_get0_value(name, &type);
    Text kind;
    for (const auto& [nameType, key] : kNameKinds) {
        if (nameType == type) {
            kind = T(key);
        }
    }
    if (type == GEN_DIRNAME) {
        return (kind.empty() ? Text(u"DirName") : kind) + u":" +
               SubjectString(static_cast<const X509_NAME*>(value));
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || GENERAL_NAME_print(bio.get(), const_cast<GENERAL_NAME*>(name)) != 1) {
        return {};
    }
    Text printed = Utf8ToUtf16Bytewise(BioContents(bio.get()));
    if (const std::size_t colon = printed.find(u':'); !kind.empty() && colon != Text::npos) {
        printed.replace(0, colon, kind);
    }
    return printed;
}

std::vector<Text> Extractor::GeneralNamesTexts(const GENERAL_NAMES* names) const {
    std::vector<Text> texts;
    for (int at = 0; at < sk_GENERAL_NAME_num(names); ++at) {
        texts.push_back(GeneralNameText(sk_GENERAL_NAME_value(names, at)));
    }
    return texts;
}

// The detail puts each part on a line of its own, so a line break inside a part (a name) is shown as
// an escape there rather than as another part.
Extracted Listed(const std::vector<Text>& parts) {
    std::vector<Text> lines;
    lines.reserve(parts.size());
    for (const Text& part : parts) {
        lines.push_back(VisibleText(part));
    }
    return {Join(parts, u", "), Join(lines, u"\n")};
}

// The names of the key usage bits 0 (digitalSignature) to 8 (decipherOnly) follow one another.
LangKey KeyUsageBitKey(int bit) {
    return LangKey(KeyNumber(LangKey::kFirstKeyUsageBit) + bit);
}

std::optional<LangKey> ExtendedUsageKey(int nid, std::u16string_view dotted) {
    switch (nid) {
    case NID_server_auth:
        return LangKey::kServerAuth;
    case NID_client_auth:
        return LangKey::kClientAuth;
    case NID_code_sign:
        return LangKey::kCodeSigning;
    case NID_email_protect:
        return LangKey::kEmailProtection;
    case NID_time_stamp:
        return LangKey::kTimeStamping;
    case NID_OCSP_sign:
        return LangKey::kOcspSigning;
    case NID_anyExtendedKeyUsage:
        return LangKey::kAnyExtendedKeyUsage;
    case NID_ms_smartcard_login:
        return LangKey::kSmartcardLogon;
    default:
        // Document signing of the platform's policy arc, common on signing tokens.
        if (dotted == u"1.3.6.1.4.1.311.10.3.12") {
            return LangKey::kDocumentSigning;
        }
        return std::nullopt;
    }
}

std::optional<Extracted> Extractor::KeyUsage(X509_EXTENSION* extension) {
    Decoded<ASN1_BIT_STRING> bits(extension, ASN1_BIT_STRING_free);
    if (bits.value == nullptr) {
        return std::nullopt;
    }
    std::vector<Text> names;
    for (int bit = 0; bit <= 8; ++bit) {
        if (ASN1_BIT_STRING_get_bit(bits.value, bit) != 0) {
            names.push_back(T(KeyUsageBitKey(bit)));
        }
    }
    usagePurposes_ = names;
    limitsPurposes_ = true;
    const Text hex =
        HexBytes(ASN1_STRING_get0_data(bits.value), static_cast<std::size_t>(ASN1_STRING_length(bits.value)));
    Text value = Join(names, u", ");
    value += (value.empty() ? u"(" : u" (") + hex + u")";
    return Extracted{value, value};
}

std::optional<Extracted> Extractor::ExtendedKeyUsage(X509_EXTENSION* extension) {
    Decoded<EXTENDED_KEY_USAGE> usages(extension, EXTENDED_KEY_USAGE_free);
    if (usages.value == nullptr) {
        return std::nullopt;
    }
    std::vector<Text> parts;
    std::vector<Text> purposes;
    for (int at = 0; at < sk_ASN1_OBJECT_num(usages.value); ++at) {
        const ASN1_OBJECT* usage = sk_ASN1_OBJECT_value(usages.value, at);
        const Text dotted = Dotted(usage);
        const std::optional<LangKey> key = ExtendedUsageKey(OBJ_obj2nid(usage), dotted);
        const Text name = key ? T(*key) : Text();
        purposes.push_back(name.empty() ? dotted : name);
        parts.push_back(name.empty() ? dotted : name + u" (" + dotted + u")");
    }
    extendedPurposes_ = purposes;
    limitsPurposes_ = true;
    return Listed(parts);
}

std::optional<Extracted> Extractor::BasicConstraints(X509_EXTENSION* extension) {
    Decoded<BASIC_CONSTRAINTS> constraints(extension, BASIC_CONSTRAINTS_free);
    if (constraints.value == nullptr) {
        return std::nullopt;
    }
    const Text type =
        T(LangKey::kSubjectType) + u"=" +
        T(constraints.value->ca != 0 ? LangKey::kSubjectTypeCa : LangKey::kSubjectTypeEndEntity);
    Text length = T(LangKey::kNoLimit);
    if (constraints.value->pathlen != nullptr) {
        length = Ascii(std::to_string(ASN1_INTEGER_get(constraints.value->pathlen)));
    }
    return Listed({type, T(LangKey::kPathLength) + u"=" + length});
}

std::optional<Extracted> Extractor::SubjectKeyId(X509_EXTENSION* extension) {
    Decoded<ASN1_OCTET_STRING> id(extension, ASN1_OCTET_STRING_free);
    if (id.value == nullptr) {
        return std::nullopt;
    }
    const Text hex =
        HexBytes(ASN1_STRING_get0_data(id.value), static_cast<std::size_t>(ASN1_STRING_length(id.value)));
    return Extracted{hex, hex};
}

std::optional<Extracted> Extractor::AuthorityKeyId(X509_EXTENSION* extension) {
    Decoded<AUTHORITY_KEYID> id(extension, AUTHORITY_KEYID_free);
    if (id.value == nullptr) {
        return std::nullopt;
    }
    std::vector<Text> parts;
    if (id.value->keyid != nullptr) {
        parts.push_back(T(LangKey::kKeyId) + u"=" +
                        HexBytes(ASN1_STRING_get0_data(id.value->keyid),
                                 static_cast<std::size_t>(ASN1_STRING_length(id.value->keyid))));
    }
    if (id.value->issuer != nullptr) {
        parts.push_back(T(LangKey::kCertificateIssuer) + u": " +
                        Join(GeneralNamesTexts(id.value->issuer), u", "));
    }
    if (id.value->serial != nullptr) {
        parts.push_back(T(LangKey::kCertificateSerial) + u"=" +
                        HexBytes(ASN1_STRING_get0_data(id.value->serial),
                                 static_cast<std::size_t>(ASN1_STRING_length(id.value->serial))));
    }
    return Listed(parts);
}

std::optional<Extracted> Extractor::AltNames(X509_EXTENSION* extension) {
    Decoded<GENERAL_NAMES> names(extension, GENERAL_NAMES_free);
    if (names.value == nullptr) {
        return std::nullopt;
    }
    return Listed(GeneralNamesTexts(names.value));
}

std::optional<Extracted> Extractor::CrlDistributionPoints(X509_EXTENSION* extension) {
    Decoded<CRL_DIST_POINTS> points(extension, CRL_DIST_POINTS_free);
    if (points.value == nullptr) {
        return std::nullopt;
    }
    std::vector<Text> parts;
    for (int at = 0; at < sk_DIST_POINT_num(points.value); ++at) {
        const DIST_POINT* point = sk_DIST_POINT_value(points.value, at);
        if (point->distpoint != nullptr && point->distpoint->type == 0) {
            for (Text& name : GeneralNamesTexts(point->distpoint->name.fullname)) {
                parts.push_back(std::move(name));
            }
        } else if (point->CRLissuer != nullptr) {
            for (Text& name : GeneralNamesTexts(point->CRLissuer)) {
                parts.push_back(std::move(name));
            }
        }
    }
    return Listed(parts);
}

std::optional<Extracted> Extractor::AuthorityInfoAccess(X509_EXTENSION* extension) {
    Decoded<AUTHORITY_INFO_ACCESS> access(extension, AUTHORITY_INFO_ACCESS_free);
    if (access.value == nullptr) {
        return std::nullopt;
    }
    std::vector<Text> parts;
    for (int at = 0; at < sk_ACCESS_DESCRIPTION_num(access.value); ++at) {
        const ACCESS_DESCRIPTION* description = sk_ACCESS_DESCRIPTION_value(access.value, at);
        const int nid = OBJ_obj2nid(description->method);
        Text method = nid == NID_ad_OCSP         ? T(LangKey::kAccessOcsp)
                      : nid == NID_ad_ca_issuers ? T(LangKey::kAccessCaIssuers)
                                                 : Text();
        if (method.empty()) {
            method = nid != NID_undef ? Ascii(OBJ_nid2ln(nid)) : Dotted(description->method);
        }
        parts.push_back(method + u": " + GeneralNameText(description->location));
    }
    return Listed(parts);
}

// A line of OpenSSL's certificate policies text with its English label ("Policy:", "CPS:", ...) in the
// user's language; any other line as printed.
Text Extractor::PolicyLine(const Text& line) const {
    static constexpr std::pair<std::u16string_view, LangKey> kLabels[] = {
        {u"Policy:", LangKey::kPolicyLabel},
        {u"CPS:", LangKey::kPolicyCps},
        {u"User Notice:", LangKey::kPolicyUserNotice},
        {u"Explicit Text:", LangKey::kPolicyExplicitText},
        {u"Organization:", LangKey::kPolicyOrganization},
        {u"Number", LangKey::kPolicyNoticeNumbers},
    };
    for (const auto& [label, key] : kLabels) {
        const Text text = T(key);
        if (!text.empty() && std::u16string_view(line).substr(0, label.size()) == label) {
            // The label without its colon: the colon, if any, stays where OpenSSL put it.
            const std::size_t length = label.back() == u':' ? label.size() - 1 : label.size();
            return text + line.substr(length);
        }
    }
    return line;
}

// OpenSSL's own text (certificate policies): the detail as printed, the value its lines joined.
std::optional<Extracted> Extractor::Printed(X509_EXTENSION* extension) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509V3_EXT_print(bio.get(), extension, 0, 0) != 1) {
        return std::nullopt;
    }
    const Text printed = Utf8ToUtf16Bytewise(BioContents(bio.get()));
    std::vector<Text> lines;
    std::size_t start = 0;
    while (start <= printed.size()) {
        std::size_t end = printed.find(u'\n', start);
        if (end == Text::npos) {
            end = printed.size();
        }
        Text line = printed.substr(start, end - start);
        const std::size_t first = line.find_first_not_of(u' ');
        if (first != Text::npos) {
            lines.push_back(PolicyLine(line.substr(first)));
        }
        start = end + 1;
    }
    if (lines.empty()) {
        return std::nullopt;
    }
    return Listed(lines);
}

void Extractor::AddExtension(X509_EXTENSION* extension) {
    const ASN1_OBJECT* object = X509_EXTENSION_get_object(extension);
    std::optional<LangKey> key;
    std::optional<Extracted> text;
    switch (OBJ_obj2nid(object)) {
    case NID_key_usage:
        key = LangKey::kKeyUsage;
        text = KeyUsage(extension);
        break;
    case NID_ext_key_usage:
        key = LangKey::kExtendedKeyUsage;
        text = ExtendedKeyUsage(extension);
        break;
    case NID_basic_constraints:
        key = LangKey::kBasicConstraints;
        text = BasicConstraints(extension);
        break;
    case NID_subject_key_identifier:
        key = LangKey::kSubjectKeyId;
        text = SubjectKeyId(extension);
        break;
    case NID_authority_key_identifier:
        key = LangKey::kAuthorityKeyId;
        text = AuthorityKeyId(extension);
        break;
    case NID_subject_alt_name:
        key = LangKey::kSubjectAltName;
        text = AltNames(extension);
        break;
    case NID_crl_distribution_points:
        key = LangKey::kCrlDistributionPoints;
        text = CrlDistributionPoints(extension);
        break;
    case NID_info_access:
        key = LangKey::kAuthorityInfoAccess;
        text = AuthorityInfoAccess(extension);
        break;
    case NID_certificate_policies:
        key = LangKey::kCertificatePolicies;
        text = Printed(extension);
        break;
    default:
        break;
    }
    CertificateField field;
    field.labelKey = key;
    field.oid = Dotted(object);
    field.critical = X509_EXTENSION_get_critical(extension) != 0;
    if (text) {
        field.value = std::move(text->value);
        field.detail = std::move(text->detail);
    } else {
        // Unknown, or known but not decodable: the raw value, as viewers show it.
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
        const auto* bytes = ASN1_STRING_get0_data(data);
        const auto size = static_cast<std::size_t>(ASN1_STRING_length(data));
        field.value = HexBytes(bytes, size);
        field.detail = HexLines(bytes, size);
    }
    fields_.details.push_back(std::move(field));
}

void Extractor::AddPublicKey() {
    const X509_PUBKEY* publicKey = X509_get_X509_PUBKEY(&cert_);
    X509_ALGOR* algorithm = nullptr;
    ASN1_OBJECT* keyType = nullptr;
    if (publicKey == nullptr ||
        X509_PUBKEY_get0_param(&keyType, nullptr, nullptr, &algorithm, publicKey) != 1) {
        return;
    }
    Text name;
    EVP_PKEY* key = X509_get0_pubkey(&cert_);
    const int type = key != nullptr ? EVP_PKEY_get_base_id(key) : NID_undef;
    switch (type) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
        name = u"RSA";
        break;
    case EVP_PKEY_EC:
        name = u"ECC";
        break;
    case EVP_PKEY_DSA:
        name = u"DSA";
        break;
    default:
        name = type != NID_undef ? Ascii(OBJ_nid2sn(type)) : Dotted(keyType);
        break;
    }
    if (key != nullptr) {
        const Text bits = Ascii(std::to_string(EVP_PKEY_get_bits(key)));
        Text size = T(LangKey::kKeyBits);
        if (const std::size_t at = size.find(u"%1"); at != Text::npos) {
            size.replace(at, 2, bits);
        } else {
            size = bits + u" Bits";
        }
        name += u" (" + size + u")";
    }
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(&cert_);
    Add(LangKey::kPublicKey, name,
        bits != nullptr
            ? HexLines(ASN1_STRING_get0_data(bits), static_cast<std::size_t>(ASN1_STRING_length(bits)))
            : name);

    int parameterType = V_ASN1_UNDEF;
    const void* parameter = nullptr;
    X509_ALGOR_get0(nullptr, &parameterType, &parameter, algorithm);
    if (parameterType == V_ASN1_UNDEF) {
        return;
    }
    ASN1_TYPE* wrapped = ASN1_TYPE_new();
    unsigned char* der = nullptr;
    int length = -1;
    if (wrapped != nullptr && ASN1_TYPE_set1(wrapped, parameterType, parameter) == 1) {
        length = i2d_ASN1_TYPE(wrapped, &der);
    }
    ASN1_TYPE_free(wrapped);
    if (length > 0) {
        Add(LangKey::kPublicKeyParameters, HexBytes(der, static_cast<std::size_t>(length)),
            HexLines(der, static_cast<std::size_t>(length)));
    }
    OPENSSL_free(der);
}

void Extractor::AddThumbprint(LangKey key, const EVP_MD* digest) {
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(&cert_, digest, hash, &length) == 1) {
        Add(key, HexBytes(hash, length, u""));
    }
}

CertificateFields Extractor::Run() {
    const X509_NAME* subject = X509_get_subject_name(&cert_);
    const X509_NAME* issuer = X509_get_issuer_name(&cert_);
    CertificateGeneral& general = fields_.general;
    general.issuedTo = SimpleName(subject);
    general.issuedBy = SimpleName(issuer);
    general.validFrom = TimeOf(X509_get0_notBefore(&cert_));
    general.validTo = TimeOf(X509_get0_notAfter(&cert_));

    Add(LangKey::kVersion, u"V" + Ascii(std::to_string(X509_get_version(&cert_) + 1)));
    // The serial's content octets as encoded, a leading zero byte included.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(&cert_);
    unsigned char* serialDer = nullptr;
    const int serialLength = i2d_ASN1_INTEGER(serial, &serialDer);
    if (serialLength > 2) {
        // Skip the tag and the length octets.
        const int skip = (serialDer[1] & 0x80) != 0 ? 2 + (serialDer[1] & 0x7F) : 2;
        if (serialLength > skip) {
            Add(LangKey::kSerialNumber,
                HexBytes(serialDer + skip, static_cast<std::size_t>(serialLength - skip)));
        }
    }
    OPENSSL_free(serialDer);

    const X509_ALGOR* signature = nullptr;
    X509_get0_signature(nullptr, &signature, &cert_);
    Add(LangKey::kSignatureAlgorithm, SignatureAlgorithmName(X509_get_signature_nid(&cert_), signature));
    if (Text hash = HashName(cert_); !hash.empty()) {
        Add(LangKey::kSignatureHash, std::move(hash));
    }
    Add(LangKey::kIssuer, SubjectString(issuer), NameLines(issuer));
    AddTime(LangKey::kValidFrom, general.validFrom);
    AddTime(LangKey::kValidTo, general.validTo);
    Add(LangKey::kSubject, SubjectString(subject), NameLines(subject));
    AddPublicKey();
    for (int at = 0; at < X509_get_ext_count(&cert_); ++at) {
        AddExtension(X509_get_ext(&cert_, at));
    }
    AddThumbprint(LangKey::kThumbprintSha1, EVP_sha1());
    AddThumbprint(LangKey::kThumbprintSha256, EVP_sha256());

    if (!limitsPurposes_) {
        general.purposes = {T(LangKey::kAllPurposes)};
    } else {
        general.purposes = usagePurposes_;
        general.purposes.insert(general.purposes.end(), extendedPurposes_.begin(), extendedPurposes_.end());
    }
    return std::move(fields_);
}

} // namespace

CertificateFields ReadCertificateFields(const X509& cert) {
    return ReadCertificateFields(cert, [](LangKey key) { return LangText(key); });
}

CertificateFields ReadCertificateFields(const X509& cert, const CertificateText& text) {
    return Extractor(cert, text).Run();
}

std::u16string HexBytes(const unsigned char* data, std::size_t size, std::u16string_view separator) {
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    std::u16string text;
    for (std::size_t at = 0; at < size; ++at) {
        if (at != 0) {
            text += separator;
        }
        text += kDigits[data[at] >> 4];
        text += kDigits[data[at] & 0x0F];
    }
    return text;
}

std::vector<std::uint8_t> CertificateDer(const X509& cert) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(&cert, &der);
    if (length <= 0) {
        return {};
    }
    std::vector<std::uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

std::string CertificatePem(const X509& cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), &cert) != 1) {
        return {};
    }
    return BioContents(bio.get());
}
