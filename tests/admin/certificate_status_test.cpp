// Whether a certificate is in date and has its private key on the software token, and the
// certification path the verifier builds from the token's certificates and a scratch trust folder.
#include "admin/certificate_status.h"
#include "admin/certification_path.h"
#include "tests/support/test_pki.h"
#include "tests/token/token_fixture.h"

#include <filesystem>
#include <unistd.h>

namespace {

using namespace tokentest;

constexpr std::time_t kNow = 1'900'000'000; // pinned: the certificates are made around it
constexpr std::time_t kDay = 24 * 60 * 60;

testpki::CertPtr Certificate(EVP_PKEY* key, const std::string& commonName, std::time_t from, std::time_t to) {
    testpki::DetailedCertOptions options;
    options.subject = {{"CN", commonName}};
    options.notBefore = from;
    options.notAfter = to;
    return testpki::MakeDetailedCertificate(key, options);
}

class CertificateStatusTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        env.createToken(DefaultTokenSettings());
        Open(context);
        ASSERT_EQ(LoginUser(context, U16(kUserPin)), kStatusOk);
    }

    TokenContext context;
};

TEST_F(CertificateStatusTest, StateDaysAndKeyForATableOfCertificates) {
    enum Key { kNoKey, kOwnKey, kOtherKey, kPublicOnly };
    const struct {
        const char* name;
        std::time_t from;
        std::time_t to;
        Key key;
        ValidityState state;
        int daysLeft;
        std::time_t date;
    } kCases[] = {
        {"valid", kNow - 10 * kDay, kNow + 365 * kDay, kOwnKey, ValidityState::kValid, 0, kNow + 365 * kDay},
        {"valid, no key", kNow - 10 * kDay, kNow + 365 * kDay, kNoKey, ValidityState::kValid, 0,
         kNow + 365 * kDay},
        {"expiring in 10 days", kNow - 10 * kDay, kNow + 10 * kDay, kOwnKey, ValidityState::kExpiring, 10,
         kNow + 10 * kDay},
        // Counted up: a part of a day is a day, the last second included.
        {"expiring, a part day", kNow - kDay, kNow + 9 * kDay + 1, kNoKey, ValidityState::kExpiring, 10,
         kNow + 9 * kDay + 1},
        {"expiring at this second", kNow - kDay, kNow, kOwnKey, ValidityState::kExpiring, 1, kNow},
        {"30 days left", kNow - kDay, kNow + 30 * kDay, kOwnKey, ValidityState::kExpiring, 30,
         kNow + 30 * kDay},
        {"a second more", kNow - kDay, kNow + 30 * kDay + 1, kOwnKey, ValidityState::kValid, 0,
         kNow + 30 * kDay + 1},
        {"expired", kNow - 400 * kDay, kNow - 35 * kDay, kOwnKey, ValidityState::kExpired, 0,
         kNow - 35 * kDay},
        {"expired a second ago, key of another", kNow - 400 * kDay, kNow - 1, kOtherKey,
         ValidityState::kExpired, 0, kNow - 1},
        {"not yet valid", kNow + 5 * kDay, kNow + 400 * kDay, kOwnKey, ValidityState::kNotYetValid, 0,
         kNow + 5 * kDay},
        {"valid from this second, public key only", kNow, kNow + 400 * kDay, kPublicOnly,
         ValidityState::kValid, 0, kNow + 400 * kDay},
    };
    std::vector<testpki::CertPtr> certs;
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const auto& c = kCases[i];
        const std::string container = "{" + std::to_string(i) + "}";
        testpki::KeyPtr key = testpki::PoolRsaKey(static_cast<int>(i % 4));
        certs.push_back(Certificate(key.get(), c.name, c.from, c.to));
        ASSERT_EQ(
            testpki::PutCertificate(context.functionList, context.session, certs.back().get(), container),
            CKR_OK);
        testpki::KeyObjects keys;
        keys.container = container;
        keys.privateKey = c.key != kPublicOnly;
        if (c.key == kOtherKey) {
            testpki::KeyPtr other = testpki::PoolRsaKey(static_cast<int>(i % 4) + 4);
            ASSERT_EQ(testpki::PutRsaKey(context.functionList, context.session, other.get(), keys), CKR_OK);
        } else if (c.key != kNoKey) {
            ASSERT_EQ(testpki::PutRsaKey(context.functionList, context.session, key.get(), keys), CKR_OK);
        }
    }
    const std::optional<std::vector<ContainerObject>> objects = ReadContainerObjects(context);
    ASSERT_TRUE(objects.has_value());
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const auto& c = kCases[i];
        SCOPED_TRACE(c.name);
        const ValidityStatus status = CertificateValidity(*certs[i], kNow);
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.daysLeft, c.daysLeft);
        EXPECT_EQ(status.date, c.date);
        const std::u16string container = u"{" + U16(std::to_string(i)) + u"}";
        EXPECT_EQ(HoldsPrivateKey(*objects, container, *certs[i]), c.key == kOwnKey);
        // Another container's key never counts.
        EXPECT_FALSE(HoldsPrivateKey(*objects, u"{none}", *certs[i]));
    }
}

TEST(CertificateStatusWords, AreStableForScripts) {
    EXPECT_STREQ(ValidityWord(ValidityState::kValid), "valid");
    EXPECT_STREQ(ValidityWord(ValidityState::kExpiring), "expiring");
    EXPECT_STREQ(ValidityWord(ValidityState::kExpired), "expired");
    EXPECT_STREQ(ValidityWord(ValidityState::kNotYetValid), "not-yet-valid");
}

// A root CA, an intermediate CA under it and a certificate under that, and a scratch trust folder.
class CertificationPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ixa-trust-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        rootKey = testpki::PoolRsaKey(0);
        interKey = testpki::PoolRsaKey(1);
        leafKey = testpki::PoolRsaKey(2);
        root = Ca(rootKey.get(), "Test Root CA", nullptr, nullptr, kNow + 3650 * kDay);
        inter = Ca(interKey.get(), "Test Sub CA", rootKey.get(), root.get(), kNow + 1000 * kDay);
        leaf = Issued(inter.get());
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    testpki::CertPtr Ca(EVP_PKEY* key, const std::string& name, EVP_PKEY* signer, X509* issuer,
                        std::time_t to) {
        testpki::DetailedCertOptions options;
        options.subject = {{"CN", name}, {"O", "Test"}};
        if (issuer != nullptr) {
            options.issuer = {{"CN", "Test Root CA"}, {"O", "Test"}};
        }
        options.signer = signer;
        options.issuerCert = issuer;
        options.serial = {static_cast<std::uint8_t>(name.size())};
        options.notBefore = kNow - 3000 * kDay;
        options.notAfter = to;
        options.extensions = {{"basicConstraints", "critical,CA:TRUE"},
                              {"keyUsage", "critical,keyCertSign,cRLSign"},
                              {"subjectKeyIdentifier", "hash"},
                              {"authorityKeyIdentifier", "keyid"}};
        return testpki::MakeDetailedCertificate(key, options);
    }
    testpki::CertPtr Issued(X509* issuer) {
        testpki::DetailedCertOptions options;
        options.subject = {{"CN", "Nguyen Van A"}};
        options.issuer = {{"CN", "Test Sub CA"}, {"O", "Test"}};
        options.signer = interKey.get();
        options.issuerCert = issuer;
        options.notBefore = kNow - 10 * kDay;
        options.notAfter = kNow + 300 * kDay;
        options.extensions = {{"keyUsage", "critical,digitalSignature"}, {"authorityKeyIdentifier", "keyid"}};
        return testpki::MakeDetailedCertificate(leafKey.get(), options);
    }

    CertificationPath Verify(const std::vector<const X509*>& onToken) {
        return BuildCertificationPath(*leaf, onToken, TrustSources{true, folder}, kNow);
    }

    std::string folder;
    testpki::KeyPtr rootKey, interKey, leafKey;
    testpki::CertPtr root, inter, leaf;
};

std::vector<std::u16string> Names(const CertificationPath& path) {
    std::vector<std::u16string> names;
    for (const PathLink& link : path.links) {
        names.push_back(link.failed ? u"!" + link.name : link.name);
    }
    return names;
}

TEST_F(CertificationPathTest, TrustedThroughTheFolderWithTheIntermediateFromTheToken) {
    // PEM, a file holding two certificates, and a file that holds none next to them.
    testpki::WriteFile(folder + "/cas.pem", testpki::Pem(root.get()) + testpki::Pem(leaf.get()));
    testpki::WriteFile(folder + "/readme.txt", std::string("not a certificate\n"));
    const CertificationPath path = Verify({leaf.get(), inter.get(), nullptr});
    EXPECT_TRUE(path.trusted());
    EXPECT_EQ(Names(path), (std::vector<std::u16string>{u"Nguyen Van A", u"Test Sub CA", u"Test Root CA"}));
    EXPECT_EQ(path.links[2].subject, u"O=Test, CN=Test Root CA");
}

TEST_F(CertificationPathTest, SaysWhereAndWhyAPathFails) {
    testpki::CertPtr expiredInter = Ca(interKey.get(), "Test Sub CA", rootKey.get(), root.get(), kNow - kDay);
    const struct {
        const char* name;
        bool rootTrusted;
        std::vector<const X509*> onToken;
        int error;
        LangKey key;
        std::vector<std::u16string> links;
    } kCases[] = {
        {"root on the token only",
         false,
         {inter.get(), root.get()},
         X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
         LangKey::kPathUntrustedRoot,
         {u"Nguyen Van A", u"Test Sub CA", u"!Test Root CA"}},
        {"intermediate neither trusted nor on the token",
         true,
         {},
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         LangKey::kPathIssuerMissing,
         {u"!Nguyen Van A"}},
        {"intermediate on the token, root missing",
         false,
         {inter.get()},
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         LangKey::kPathIssuerMissing,
         {u"Nguyen Van A", u"!Test Sub CA"}},
        {"expired intermediate",
         true,
         {expiredInter.get()},
         X509_V_ERR_CERT_HAS_EXPIRED,
         LangKey::kPathExpired,
         {u"Nguyen Van A", u"!Test Sub CA", u"Test Root CA"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        if (c.rootTrusted) {
            testpki::WriteFile(folder + "/root.cer", testpki::Der(root.get())); // DER this time
        }
        const CertificationPath path = Verify(c.onToken);
        EXPECT_EQ(path.error, c.error);
        EXPECT_EQ(PathErrorKey(path.error), c.key);
        EXPECT_EQ(Names(path), c.links);
    }
}

TEST_F(CertificationPathTest, ASelfSignedCertificateAloneIsAnUntrustedRoot) {
    const CertificationPath path = BuildCertificationPath(*root, {}, TrustSources{false, ""}, kNow);
    EXPECT_EQ(path.error, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    EXPECT_EQ(PathErrorKey(path.error), LangKey::kPathUntrustedRoot);
    EXPECT_EQ(Names(path), (std::vector<std::u16string>{u"!Test Root CA"}));
    EXPECT_EQ(PathErrorKey(X509_V_ERR_INVALID_CA), LangKey::kPathOtherError);
}

} // namespace
