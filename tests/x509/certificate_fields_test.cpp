// The fields a certificate viewer shows, read from certificates made here with known values. The
// names of fields, usages and purposes are looked up through a stand-in that answers "<number>" for a
// key, so the checks name the language keys themselves.
#include "tests/support/test_pki.h"
#include "x509/certificate_fields.h"
#include "x509/subject_name.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using enum LangKey;
using testpki::Bytes;

std::u16string U(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

std::u16string KeyText(LangKey key) {
    return U("<" + std::to_string(KeyNumber(key)) + ">");
}

// Key usage bits 0 (digitalSignature) to 8 (decipherOnly) are named by consecutive keys.
LangKey UsageBit(int bit) {
    return LangKey(KeyNumber(kFirstKeyUsageBit) + bit);
}

std::u16string Spaced(const unsigned char* data, std::size_t size) {
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", data[i]);
        text += byte;
    }
    return U(text);
}

std::u16string Digest(X509* cert, const EVP_MD* md) {
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(X509_digest(cert, md, hash, &length), 1);
    std::string text;
    char byte[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", hash[i]);
        text += byte;
    }
    return U(text);
}

// 2026-12-15 06:00:00 UTC and 2028-12-15 05:59:59 UTC.
constexpr std::time_t kNotBefore = 1797314400;
constexpr std::time_t kNotAfter = 1860472799;

const char16_t kSubjectText[] =
    u"CN=Nguyễn Thị Ánh Tuyết, OID.0.9.2342.19200300.100.1.1=MST:0101234567, O=Công ty Cổ phần Ixa, C=VN";

class CertificateFieldsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        caKey_ = testpki::PoolRsaKey(1).release();
        leafKey_ = testpki::PoolRsaKey(0).release();
        testpki::DetailedCertOptions ca;
        ca.subject = {{"C", "VN", V_ASN1_PRINTABLESTRING}, {"CN", "Trần Văn Đức CA", V_ASN1_BMPSTRING}};
        ca.notBefore = kNotBefore;
        ca.notAfter = kNotAfter;
        ca.extensions = {{"basicConstraints", "critical,CA:TRUE,pathlen:0"},
                         {"subjectKeyIdentifier", "hash"},
                         {"keyUsage", "critical,keyCertSign,cRLSign"}};
        caCert_ = testpki::MakeDetailedCertificate(caKey_, ca).release();

        testpki::DetailedCertOptions leaf;
        leaf.subject = {{"C", "VN", V_ASN1_PRINTABLESTRING},
                        {"O", "Công ty Cổ phần Ixa"},
                        {"UID", "MST:0101234567"},
                        {"CN", "Nguyễn Thị Ánh Tuyết"}};
        leaf.issuer = ca.subject;
        leaf.signer = caKey_;
        leaf.issuerCert = caCert_;
        leaf.serial = {0xc1, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
        leaf.notBefore = kNotBefore;
        leaf.notAfter = kNotAfter;
        leaf.extensions = {
            {"keyUsage", "critical,digitalSignature,nonRepudiation,keyEncipherment"},
            {"extendedKeyUsage", "clientAuth,emailProtection,1.2.3.4.5.6"},
            {"basicConstraints", "critical,CA:FALSE"},
            {"subjectKeyIdentifier", "hash"},
            {"authorityKeyIdentifier", "keyid:always"},
            {"subjectAltName", "email:anh@ixa.vn,DNS:ixa.vn,URI:https://ixa.vn/a"},
            {"crlDistributionPoints", "URI:http://crl.ixa.vn/ca.crl"},
            {"authorityInfoAccess", "OCSP;URI:http://ocsp.ixa.vn,caIssuers;URI:http://ca.ixa.vn/ca.cer"},
            {"certificatePolicies", "1.3.6.1.4.1.55555.1.1"},
            {"1.3.6.1.4.1.55555.9", "DER:0c:03:41:42:43"},
        };
        leafCert_ = testpki::MakeDetailedCertificate(leafKey_, leaf).release();
    }
    static void TearDownTestSuite() {
        X509_free(leafCert_);
        X509_free(caCert_);
        EVP_PKEY_free(leafKey_);
        EVP_PKEY_free(caKey_);
    }

    // The rows by label key; extensions known only by OID under their OID.
    static std::map<std::u16string, CertificateField> Rows(const CertificateFields& fields) {
        std::map<std::u16string, CertificateField> rows;
        for (const CertificateField& field : fields.details) {
            rows[field.labelKey ? KeyText(*field.labelKey) : field.oid] = field;
        }
        return rows;
    }

    static EVP_PKEY* caKey_;
    static EVP_PKEY* leafKey_;
    static X509* caCert_;
    static X509* leafCert_;
};

EVP_PKEY* CertificateFieldsTest::caKey_ = nullptr;
EVP_PKEY* CertificateFieldsTest::leafKey_ = nullptr;
X509* CertificateFieldsTest::caCert_ = nullptr;
X509* CertificateFieldsTest::leafCert_ = nullptr;

TEST_F(CertificateFieldsTest, GeneralTabValues) {
    const CertificateGeneral general = ReadCertificateFields(*leafCert_, KeyText).general;
    EXPECT_EQ(general.issuedTo, u"Nguyễn Thị Ánh Tuyết");
    EXPECT_EQ(general.issuedBy, u"Trần Văn Đức CA"); // a BMPString
    EXPECT_EQ(general.validFrom, kNotBefore);
    EXPECT_EQ(general.validTo, kNotAfter);
    const std::vector<std::u16string> purposes = {KeyText(UsageBit(0)),      KeyText(UsageBit(1)),
                                                  KeyText(UsageBit(2)),      KeyText(kClientAuth),
                                                  KeyText(kEmailProtection), u"1.2.3.4.5.6"};
    EXPECT_EQ(general.purposes, purposes);
}

TEST_F(CertificateFieldsTest, DetailsRowsInViewerOrder) {
    const CertificateFields fields = ReadCertificateFields(*leafCert_, KeyText);
    std::vector<std::optional<LangKey>> keys;
    for (const CertificateField& field : fields.details) {
        keys.push_back(field.labelKey);
    }
    // The fixed fields, the extensions in the certificate's order (the unknown one without a name),
    // thumbprints.
    const std::vector<std::optional<LangKey>> expected = {
        kVersion,
        kSerialNumber,
        kSignatureAlgorithm,
        kSignatureHash,
        kIssuer,
        kValidFrom,
        kValidTo,
        kSubject,
        kPublicKey,
        kPublicKeyParameters,
        kKeyUsage,
        kExtendedKeyUsage,
        kBasicConstraints,
        kSubjectKeyId,
        kAuthorityKeyId,
        kSubjectAltName,
        kCrlDistributionPoints,
        kAuthorityInfoAccess,
        kCertificatePolicies,
        std::nullopt,
        kThumbprintSha1,
        kThumbprintSha256,
    };
    EXPECT_EQ(keys, expected);
}

TEST_F(CertificateFieldsTest, DetailsValues) {
    auto rows = Rows(ReadCertificateFields(*leafCert_, KeyText));
    const std::u16string caKeyId =
        Spaced(ASN1_STRING_get0_data(X509_get0_subject_key_id(caCert_)),
               static_cast<std::size_t>(ASN1_STRING_length(X509_get0_subject_key_id(caCert_))));
    unsigned char keyHash[EVP_MAX_MD_SIZE];
    unsigned int keyHashLength = 0;
    ASSERT_EQ(X509_pubkey_digest(leafCert_, EVP_sha1(), keyHash, &keyHashLength), 1);

    struct Row {
        std::u16string name;
        std::u16string value;
    };
    const Row expected[] = {
        {KeyText(kVersion), u"V3"},
        {KeyText(kSerialNumber),
         u"00 c1 02 03 04 05 06 07 08 09"}, // the leading zero of a positive serial kept
        {KeyText(kSignatureAlgorithm), u"sha256RSA"},
        {KeyText(kSignatureHash), u"sha256"},
        {KeyText(kIssuer), u"CN=Trần Văn Đức CA, C=VN"},
        {KeyText(kValidFrom), u"15/12/2026 06:00:00 UTC"},
        {KeyText(kValidTo), u"15/12/2028 05:59:59 UTC"},
        {KeyText(kSubject), kSubjectText},
        {KeyText(kPublicKey), u"RSA (2048 Bits)"},
        {KeyText(kPublicKeyParameters), u"05 00"},
        {KeyText(kKeyUsage),
         KeyText(UsageBit(0)) + u", " + KeyText(UsageBit(1)) + u", " + KeyText(UsageBit(2)) + u" (e0)"},
        {KeyText(kExtendedKeyUsage), KeyText(kClientAuth) + u" (1.3.6.1.5.5.7.3.2), " +
                                         KeyText(kEmailProtection) + u" (1.3.6.1.5.5.7.3.4), 1.2.3.4.5.6"},
        {KeyText(kBasicConstraints), KeyText(kSubjectType) + u"=" + KeyText(kSubjectTypeEndEntity) + u", " +
                                         KeyText(kPathLength) + u"=" + KeyText(kNoLimit)},
        {KeyText(kSubjectKeyId), Spaced(keyHash, keyHashLength)},
        {KeyText(kAuthorityKeyId), KeyText(kKeyId) + u"=" + caKeyId},
        // The kinds of name, the access methods and the policy words are the language file's.
        {KeyText(kSubjectAltName), KeyText(kNameEmail) + u":anh@ixa.vn, " + KeyText(kNameDns) + u":ixa.vn, " +
                                       KeyText(kNameUri) + u":https://ixa.vn/a"},
        {KeyText(kCrlDistributionPoints), KeyText(kNameUri) + u":http://crl.ixa.vn/ca.crl"},
        {KeyText(kAuthorityInfoAccess), KeyText(kAccessOcsp) + u": " + KeyText(kNameUri) +
                                            u":http://ocsp.ixa.vn, " + KeyText(kAccessCaIssuers) + u": " +
                                            KeyText(kNameUri) + u":http://ca.ixa.vn/ca.cer"},
        {KeyText(kCertificatePolicies), KeyText(kPolicyLabel) + u": 1.3.6.1.4.1.55555.1.1"},
        {u"1.3.6.1.4.1.55555.9", u"0c 03 41 42 43"},
        {KeyText(kThumbprintSha1), Digest(leafCert_, EVP_sha1())},
        {KeyText(kThumbprintSha256), Digest(leafCert_, EVP_sha256())},
    };
    for (const Row& row : expected) {
        SCOPED_TRACE(std::string(row.name.begin(), row.name.end()));
        ASSERT_EQ(rows.count(row.name), 1u);
        EXPECT_EQ(rows[row.name].value, row.value);
    }
    EXPECT_EQ(rows[KeyText(kThumbprintSha1)].value.size(), 40u);
    EXPECT_EQ(rows[KeyText(kThumbprintSha256)].value.size(), 64u);

    EXPECT_EQ(rows[KeyText(kValidFrom)].time, kNotBefore);
    EXPECT_EQ(rows[KeyText(kValidTo)].time, kNotAfter);
    EXPECT_FALSE(rows[KeyText(kSubject)].time.has_value());
    EXPECT_TRUE(rows[KeyText(kKeyUsage)].critical);
    EXPECT_FALSE(rows[KeyText(kExtendedKeyUsage)].critical);
    EXPECT_EQ(rows[KeyText(kKeyUsage)].oid, u"2.5.29.15");

    // Detail panes: one attribute per line, lists one entry per line, the key's bit string in lines of 16.
    EXPECT_EQ(
        rows[KeyText(kSubject)].detail,
        u"CN = Nguyễn Thị Ánh Tuyết\nOID.0.9.2342.19200300.100.1.1 = MST:0101234567\nO = Công ty Cổ phần "
        u"Ixa\nC = VN");
    EXPECT_EQ(rows[KeyText(kSubjectAltName)].detail, KeyText(kNameEmail) + u":anh@ixa.vn\n" +
                                                         KeyText(kNameDns) + u":ixa.vn\n" +
                                                         KeyText(kNameUri) + u":https://ixa.vn/a");
    const std::u16string keyDetail = rows[KeyText(kPublicKey)].detail;
    EXPECT_EQ(keyDetail.substr(0, 26), u"30 82 01 0a 02 82 01 01 00");
    EXPECT_EQ(keyDetail.find(u'\n'), 47u);
    EXPECT_EQ(rows[KeyText(kSerialNumber)].detail, rows[KeyText(kSerialNumber)].value);
}

TEST_F(CertificateFieldsTest, AuthorityBasicConstraintsAndUsages) {
    const CertificateFields fields = ReadCertificateFields(*caCert_, KeyText);
    auto rows = Rows(fields);
    EXPECT_EQ(rows[KeyText(kBasicConstraints)].value,
              KeyText(kSubjectType) + u"=" + KeyText(kSubjectTypeCa) + u", " + KeyText(kPathLength) + u"=0");
    EXPECT_EQ(rows[KeyText(kKeyUsage)].value, KeyText(UsageBit(5)) + u", " + KeyText(UsageBit(6)) + u" (06)");
    EXPECT_EQ(fields.general.purposes,
              (std::vector<std::u16string>{KeyText(UsageBit(5)), KeyText(UsageBit(6))}));
    EXPECT_EQ(fields.general.issuedTo, fields.general.issuedBy);
}

// No common name: the whole subject. No usage extension: every purpose. A known extension whose value
// does not decode: its name with the raw value.
TEST_F(CertificateFieldsTest, FallbacksForMissingOrDamagedValues) {
    testpki::DetailedCertOptions options;
    options.subject = {{"C", "VN", V_ASN1_PRINTABLESTRING}, {"O", "Ixa"}};
    options.notBefore = kNotBefore;
    options.notAfter = kNotAfter;
    options.extensions = {{"keyUsage", "DER:05:00"}};
    testpki::CertPtr cert = testpki::MakeDetailedCertificate(leafKey_, options);
    const CertificateFields fields = ReadCertificateFields(*cert, KeyText);
    EXPECT_EQ(fields.general.issuedTo, u"O=Ixa, C=VN");
    EXPECT_EQ(fields.general.purposes, std::vector<std::u16string>{KeyText(kAllPurposes)});
    auto rows = Rows(fields);
    EXPECT_EQ(rows[KeyText(kKeyUsage)].value, u"05 00");
    EXPECT_EQ(rows[KeyText(kSerialNumber)].value, u"01");
}

// The words of the values come from the language file too: the key size, every kind of name, and the
// policy words, with the words a file in the user's language gives them. A language file without them
// leaves OpenSSL's words.
TEST_F(CertificateFieldsTest, ValueWordsComeFromTheLanguageFile) {
    testpki::DetailedCertOptions options;
    options.subject = {{"CN", "a"}};
    options.notBefore = kNotBefore;
    options.notAfter = kNotAfter;
    options.extensions = {{"subjectAltName", "IP:10.0.0.1,RID:1.2.3.4"}, {"certificatePolicies", "1.2.3.4"}};
    testpki::CertPtr cert = testpki::MakeDetailedCertificate(leafKey_, options);
    const std::map<LangKey, std::u16string> words = {
        {kKeyBits, u"%1 bit"},
        {kNameIp, u"Địa chỉ IP"},
        {kNameRegisteredId, u"Định danh"},
        {kPolicyLabel, u"Chính sách"},
    };
    const auto inVietnamese = [&](LangKey key) {
        const auto found = words.find(key);
        return found != words.end() ? found->second : KeyText(key);
    };
    auto rows = Rows(ReadCertificateFields(*cert, inVietnamese));
    EXPECT_EQ(rows[KeyText(kPublicKey)].value, u"RSA (2048 bit)");
    EXPECT_EQ(rows[KeyText(kSubjectAltName)].value, u"Địa chỉ IP:10.0.0.1, Định danh:1.2.3.4");
    EXPECT_EQ(rows[KeyText(kCertificatePolicies)].value, u"Chính sách: 1.2.3.4");

    const CertificateFields bare = ReadCertificateFields(*cert, [](LangKey) { return std::u16string(); });
    std::vector<std::u16string> values;
    for (const auto& field : bare.details) {
        values.push_back(field.value);
    }
    EXPECT_NE(std::find(values.begin(), values.end(), u"RSA (2048 Bits)"), values.end());
    EXPECT_NE(std::find(values.begin(), values.end(), u"IP Address:10.0.0.1, Registered ID:1.2.3.4"),
              values.end());
    EXPECT_NE(std::find(values.begin(), values.end(), u"Policy: 1.2.3.4"), values.end());
}

TEST(CertificateEncodings, DerAndPemReadBackEqual) {
    testpki::KeyPtr key = testpki::PoolRsaKey(0);
    testpki::CertPtr cert = testpki::MakeCertificate(key.get(), "Lê Thị Hồng");
    const std::vector<std::uint8_t> der = CertificateDer(*cert);
    EXPECT_EQ(der, testpki::Der(cert.get()));
    EXPECT_EQ(CertificatePem(*cert), testpki::Pem(cert.get()));
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(HexBytes(bytes, 4), u"00 0f a0 ff");
    EXPECT_EQ(HexBytes(bytes, 4, u""), u"000fa0ff");
    EXPECT_EQ(HexBytes(bytes, 0), u"");
}

} // namespace
