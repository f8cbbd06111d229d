// Installing a certificate file: the file's forms, the choice of container and key, replacement,
// and the result codes, with failures from the fault wrapper.
#include "csp/install_certificate.h"
#include "tests/csp/csp_fixture.h"

#include <fstream>

namespace {

using namespace csptest;
using Names = std::vector<std::string>;

TEST(HasCerExtensionTest, LastFourBytesInAnyCase) {
    const struct {
        const char* name;
        bool expected;
    } cases[] = {
        {"user.cer", true},     {"USER.CER", true},   {"a.Cer", true},      {".cer", true},
        {"/tmp/x y.cer", true}, {"user.cert", false}, {"user.pem", false},  {"usercer", false},
        {"cer", false},         {"", false},          {"user.cer ", false}, {"d.cer/file", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HasCerExtension(c.name), c.expected) << '"' << c.name << '"';
    }
}

class InstallTest : public CspTest {
protected:
    void SetUp() override {
        CspTest::SetUp();
        LogIn();
    }

    // A certificate for a pool key; a new serial each time, so each is a different certificate.
    Bytes CertFor(int pool, const std::string& cn = "Holder") {
        testpki::KeyPtr key = testpki::PoolRsaKey(pool);
        testpki::CertOptions options;
        options.subject = {{"CN", cn}};
        options.serial = ++serial_;
        return testpki::Der(testpki::MakeCertificate(key.get(), options).get());
    }

    static std::string PemOf(const Bytes& der) {
        const unsigned char* p = der.data();
        testpki::CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        return testpki::Pem(cert.get());
    }

    std::uint8_t Install(const std::string& name, const Bytes& contents) {
        testpki::WriteFile(File(name), contents);
        return InstallCertificateFile(File(name), context);
    }
    std::uint8_t Install(const std::string& name, const std::string& contents) {
        return Install(name, Bytes(contents.begin(), contents.end()));
    }

    long serial_ = 100;
};

TEST_F(InstallTest, EveryFormOfTheFileReachesTheKeyAndReplacesItsCertificate) {
    PutKey(0, "Alpha");
    const auto withCrLf = [](std::string text) {
        std::string out;
        for (const char c : text) {
            out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        return out;
    };
    const struct {
        const char* what;
        const char* name;
        std::function<std::string(const Bytes&)> contents;
    } cases[] = {
        {"DER", "user.cer", [](const Bytes& der) { return std::string(der.begin(), der.end()); }},
        {"PEM", "user.cer", [](const Bytes& der) { return PemOf(der); }},
        {"PEM with CR LF", "user.cer", [&](const Bytes& der) { return withCrLf(PemOf(der)); }},
        {"PEM after text", "user.cer",
         [](const Bytes& der) { return "Certificate:\n    Data:\n        Version: 3 (0x2)\n" + PemOf(der); }},
        {"PEM between other blocks' text", "user.cer",
         [](const Bytes& der) { return "subject=CN = Holder\n\n" + PemOf(der) + "trailing words\n"; }},
        {"upper-case name", "USER.CER", [](const Bytes& der) { return PemOf(der); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes der = CertFor(0);
        EXPECT_EQ(Install(c.name, c.contents(der)), kInstallAccepted);
        const auto certs = Certificates("Alpha");
        ASSERT_EQ(certs.size(), 1u) << "the certificate before it was replaced";
        EXPECT_EQ(Read(certs[0], CKA_VALUE), der);
        EXPECT_EQ(Read(certs[0], CKA_ID), testpki::Sha1(testpki::Modulus(testpki::PoolRsaKey(0).get())));
    }
}

TEST_F(InstallTest, TheReplacementIsCreatedBeforeTheOldOneGoes) {
    PutKey(0, "Alpha");
    ASSERT_EQ(Install("a.cer", CertFor(0)), kInstallAccepted);
    wrap.clearLog();
    ASSERT_EQ(Install("b.cer", CertFor(0)), kInstallAccepted);
    Names writes;
    for (const std::string& entry : Log()) {
        if (entry == "C_CreateObject" || entry == "C_DestroyObject") {
            writes.push_back(entry);
        }
    }
    EXPECT_EQ(writes, (Names{"C_CreateObject", "C_DestroyObject"}));
}

TEST_F(InstallTest, OnlyTheMatchingContainerReceivesIt) {
    PutKey(0, "First");
    PutKey(1, "Second");
    PutKey(2, "Third");
    ASSERT_EQ(Install("user.cer", CertFor(1)), kInstallAccepted);
    EXPECT_TRUE(Certificates("First").empty());
    EXPECT_EQ(Certificates("Second").size(), 1u);
    EXPECT_TRUE(Certificates("Third").empty());
}

TEST_F(InstallTest, TheSignatureKeyTakesWhatTheKeyExchangeKeyRefuses) {
    PutKey(0, "Both", /*decrypt=*/true);
    PutKey(1, "Both", /*decrypt=*/false);
    ASSERT_EQ(Install("user.cer", CertFor(1)), kInstallAccepted);
    const auto certs = Certificates("Both");
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(Read(certs[0], CKA_ID), testpki::Sha1(testpki::Modulus(testpki::PoolRsaKey(1).get())));
}

TEST_F(InstallTest, FilesThatAreNotInstalled) {
    PutKey(0, "Alpha");
    std::filesystem::create_directory(File("folder.cer"));
    testpki::WriteFile(File("big.cer"), Bytes(kInstallMaxFileSize + 1, 'A'));
    Bytes garbage(600, 0x30);
    const struct {
        const char* what;
        std::function<std::uint8_t()> run;
        std::uint8_t expected;
    } cases[] = {
        {"name ending in .cert", [&] { return Install("user.cert", CertFor(0)); }, kInstallNotCerFile},
        {"missing file", [&] { return InstallCertificateFile(File("none.cer"), context); },
         kInstallUnreadable},
        {"a folder", [&] { return InstallCertificateFile(File("folder.cer"), context); }, kInstallUnreadable},
        {"above the size limit", [&] { return InstallCertificateFile(File("big.cer"), context); },
         kInstallUnreadable},
        {"empty file", [&] { return Install("empty.cer", Bytes{}); }, kInstallNotCertificate},
        {"not a certificate", [&] { return Install("junk.cer", garbage); }, kInstallNotCertificate},
        {"PEM block of junk",
         [&] {
             return Install("junk.cer", std::string("-----BEGIN CERTIFICATE-----\nAAAA\n"
                                                    "-----END CERTIFICATE-----\n"));
         },
         kInstallNotCertificate},
        {"END line first is DER",
         [&] { return Install("x.cer", "-----END CERTIFICATE-----\n" + PemOf(CertFor(0))); },
         kInstallNotCertificate},
        {"nobody's key", [&] { return Install("other.cer", CertFor(5)); }, kInstallNoKeyAccepted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), c.expected);
    }
    EXPECT_TRUE(Objects(CKO_CERTIFICATE).empty());
}

TEST_F(InstallTest, ATokenWithoutPublicKeysGivesFiveWithoutOpeningAContainer) {
    ASSERT_EQ(Install("user.cer", CertFor(0)), kInstallNoKeyAccepted);
    EXPECT_EQ(wrap.calls("C_OpenSession"), 0u);
}

TEST_F(InstallTest, TokenFailuresGiveTheirCodes) {
    PutKey(0, "Alpha");
    const Bytes der = CertFor(0);
    const struct {
        const char* entry;
        unsigned long nth;
        CK_RV rv;
        std::uint8_t expected;
    } cases[] = {
        {"C_FindObjectsInit", 1, CKR_OPERATION_ACTIVE, kInstallSearchInitFailed},
        {"C_FindObjects", 1, CKR_DEVICE_ERROR, kInstallSearchFailed},
        // Every container that fails to open or read is passed over: nothing accepted it.
        {"C_GetAttributeValue", 1, CKR_DEVICE_ERROR, kInstallNoKeyAccepted},
        {"C_OpenSession", 1, CKR_SESSION_COUNT, kInstallNoKeyAccepted},
        // The key is found; the token's refusal to store the certificate for it is the outcome.
        {"C_CreateObject", 1, CKR_DEVICE_MEMORY, kInstallTokenRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        wrap.fail(c.entry, c.nth, c.rv);
        testpki::WriteFile(File("user.cer"), der);
        CK_RV refusal = CKR_OK;
        EXPECT_EQ(InstallCertificateFile(File("user.cer"), context, &refusal), c.expected);
        EXPECT_EQ(refusal, c.expected == kInstallTokenRefused ? c.rv : CKR_OK);
        wrap.clear(c.entry);
        EXPECT_TRUE(Objects(CKO_CERTIFICATE).empty());
    }
}

// The token's memory is the limit, not a fault: a certificate larger than what is left is refused
// with the token's own answer, and the key it belongs to is not passed over for another.
TEST_F(InstallTest, ACertificateTooLargeForTheTokenGivesItsDeviceMemory) {
    PutKey(0, "Alpha");
    PutKey(1, "Beta");
    testpki::DetailedCertOptions options;
    options.subject = {{"CN", "Large"}};
    options.notBefore = 1700000000;
    options.notAfter = 1800000000;
    // An extension of 70,000 bytes: more than the token's 64 KiB of public memory.
    options.extensions = {{"1.2.3.4.5", "DER:" + std::string(2 * 70000, 'A')}};
    testpki::KeyPtr key = testpki::PoolRsaKey(0);
    const Bytes der = testpki::Der(testpki::MakeDetailedCertificate(key.get(), options).get());
    ASSERT_GT(der.size(), 70000u);
    testpki::WriteFile(File("large.cer"), der);
    CK_RV refusal = CKR_OK;
    EXPECT_EQ(InstallCertificateFile(File("large.cer"), context, &refusal), kInstallTokenRefused);
    EXPECT_EQ(refusal, static_cast<CK_RV>(CKR_DEVICE_MEMORY));
    EXPECT_TRUE(Objects(CKO_CERTIFICATE).empty());
}

TEST_F(InstallTest, ARefusedRemovalOfTheOldCertificateTakesTheNewOneBack) {
    PutKey(0, "Alpha");
    const Bytes first = CertFor(0);
    ASSERT_EQ(Install("a.cer", first), kInstallAccepted);
    wrap.fail("C_DestroyObject", 1, CKR_ACTION_PROHIBITED);
    EXPECT_EQ(Install("b.cer", CertFor(0)), kInstallTokenRefused);
    const auto certs = Certificates("Alpha");
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(Read(certs[0], CKA_VALUE), first);
}

} // namespace
