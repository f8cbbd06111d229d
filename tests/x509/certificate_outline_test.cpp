// The certificate outline against OpenSSL's full decoding of the same certificates, its times read
// strictly, and values that only look like certificates.
#include "tests/support/test_pki.h"
#include "x509/certificate_outline.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <string>
#include <vector>

namespace {

using testpki::Bytes;

Bytes Encoded(const X509_NAME* name) {
    unsigned char* out = nullptr;
    const int length = i2d_X509_NAME(name, &out);
    Bytes bytes(out, out + length);
    OPENSSL_free(out);
    return bytes;
}

long long Seconds(const ASN1_TIME* time) {
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(time, &tm), 1);
    return static_cast<long long>(timegm(&tm));
}

Bytes Time(std::uint8_t tag, const std::string& text) {
    Bytes element{tag, static_cast<std::uint8_t>(text.size())};
    element.insert(element.end(), text.begin(), text.end());
    return element;
}

// Validity times on both sides of 2050, where a certificate's times change from UTCTime to
// GeneralizedTime, and a leap day.
TEST(CertificateOutline, ReadsWhatOpenSslDecodes) {
    testpki::KeyPtr rsa = testpki::PoolRsaKey(0);
    testpki::KeyPtr ec = testpki::MakeEcKey();
    struct Case {
        EVP_PKEY* key;
        std::time_t notBefore;
        std::time_t notAfter;
        bool isRsa;
    };
    const Case cases[] = {
        {rsa.get(), 1704067200, 1767225599, true}, // 2024-01-01 .. 2025-12-31 23:59:59
        {rsa.get(), 1709164800, 2556143999, true}, // 2024-02-29 .. 2050-12-31 23:59:59
        {rsa.get(), -631152000, 4102444800, true}, // 1950-01-01 .. 2100-01-01
        {ec.get(), 1704067200, 1767225599, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.notBefore) + " " + std::to_string(c.notAfter));
        testpki::DetailedCertOptions options;
        options.subject = {{"C", "VN", V_ASN1_PRINTABLESTRING}, {"CN", "Nguyễn Văn A"}};
        options.issuer = {{"CN", "Issuing CA"}};
        options.signer = rsa.get();
        options.notBefore = c.notBefore;
        options.notAfter = c.notAfter;
        options.extensions = {{"basicConstraints", "critical,CA:FALSE"}};
        testpki::CertPtr cert = testpki::MakeDetailedCertificate(c.key, options);
        const Bytes der = testpki::Der(cert.get());

        const std::optional<CertificateOutline> outline = ReadCertificateOutline(der);
        ASSERT_TRUE(outline.has_value());
        EXPECT_TRUE(std::ranges::equal(outline->subject, Encoded(X509_get_subject_name(cert.get()))));
        EXPECT_TRUE(std::ranges::equal(outline->issuer, Encoded(X509_get_issuer_name(cert.get()))));
        EXPECT_EQ(outline->notBefore, Seconds(X509_get0_notBefore(cert.get())));
        EXPECT_EQ(outline->notAfter, Seconds(X509_get0_notAfter(cert.get())));
        EXPECT_EQ(outline->notBefore, c.notBefore);
        EXPECT_EQ(outline->notAfter, c.notAfter);

        const std::optional<RsaPublicNumbers> numbers = ReadRsaPublicKey(outline->publicKeyInfo);
        ASSERT_EQ(numbers.has_value(), c.isRsa);
        if (c.isRsa) {
            EXPECT_TRUE(std::ranges::equal(numbers->modulus, testpki::Modulus(c.key)));
            EXPECT_TRUE(std::ranges::equal(numbers->exponent, testpki::PublicExponent(c.key)));
        }

        // Bytes after the certificate are passed over, as d2i_X509 passes them; a cut value has no frame.
        Bytes longer = der;
        longer.push_back(0);
        EXPECT_TRUE(ReadCertificateOutline(longer).has_value());
        for (std::size_t cut = 0; cut < der.size(); ++cut) {
            ASSERT_FALSE(ReadCertificateOutline(std::span(der).first(cut)).has_value()) << cut;
        }
    }
}

TEST(CertificateOutline, TimesAreReadInDerFormOnly) {
    struct Case {
        std::uint8_t tag;
        std::string text;
        std::optional<long long> seconds;
    };
    const Case cases[] = {
        {0x17, "491231235959Z", 2524607999},     // 2049: two digits below 50 are 20xx
        {0x17, "500101000000Z", -631152000},     // 1950
        {0x18, "20500101000000Z", 2524608000},   // 2050
        {0x18, "20240229120000Z", 1709208000},   // a leap day
        {0x18, "21000229000000Z", std::nullopt}, // 2100 is no leap year
        {0x18, "20230230000000Z", std::nullopt},   {0x18, "20231301000000Z", std::nullopt},
        {0x18, "20231231240000Z", std::nullopt},   {0x18, "20231231235960Z", std::nullopt},
        {0x17, "2312312359Z", std::nullopt},       // no seconds
        {0x17, "231231235959+0700", std::nullopt}, // an offset
        {0x18, "20231231235959.5Z", std::nullopt}, {0x18, "2023123123595 Z", std::nullopt},
        {0x17, "20231231235959Z", std::nullopt}, // the other type's length
        {0x04, "231231235959Z", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadDerTime(Time(c.tag, c.text)), c.seconds) << c.text;
    }
}

TEST(CertificateOutline, RsaNumbersAreRefusedWhenNotPositive) {
    // SubjectPublicKeyInfo { rsaEncryption NULL, BIT STRING { SEQUENCE { n, e } } } with the given
    // INTEGER contents.
    const auto info = [](Bytes n, Bytes e) {
        Bytes numbers{0x02, static_cast<std::uint8_t>(n.size())};
        numbers.insert(numbers.end(), n.begin(), n.end());
        numbers.insert(numbers.end(), {0x02, static_cast<std::uint8_t>(e.size())});
        numbers.insert(numbers.end(), e.begin(), e.end());
        numbers.insert(numbers.begin(), {0x30, static_cast<std::uint8_t>(numbers.size())});
        Bytes key{0x03, static_cast<std::uint8_t>(numbers.size() + 1), 0x00};
        key.insert(key.end(), numbers.begin(), numbers.end());
        Bytes body{0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
        body.insert(body.end(), key.begin(), key.end());
        body.insert(body.begin(), {0x30, static_cast<std::uint8_t>(body.size())});
        return body;
    };
    const Bytes good = info({0x00, 0xC1, 0x05}, {0x01, 0x00, 0x01}); // the numbers point into it
    const auto numbers = ReadRsaPublicKey(good);
    ASSERT_TRUE(numbers.has_value());
    EXPECT_TRUE(std::ranges::equal(numbers->modulus, Bytes{0xC1, 0x05}));
    EXPECT_TRUE(std::ranges::equal(numbers->exponent, Bytes{0x01, 0x00, 0x01}));
    EXPECT_FALSE(ReadRsaPublicKey(info({0xC1, 0x05}, {0x03})).has_value()); // negative
    EXPECT_FALSE(ReadRsaPublicKey(info({0x00}, {0x03})).has_value());       // zero
    EXPECT_FALSE(ReadRsaPublicKey(info({0x41}, {})).has_value());           // empty INTEGER
}

} // namespace
