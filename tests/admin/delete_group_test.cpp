// The deletion of a group on the software token: its order under a token that keeps refusing, and a
// container holding several objects of a class.
#include "admin/containers.h"
#include "tests/support/test_pki.h"
#include "tests/token/token_fixture.h"
#include "token/operations.h"

namespace {

using namespace tokentest;

class DeleteGroupTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        env.createToken(DefaultTokenSettings());
        Open(context);
        ASSERT_EQ(LoginUser(context, U16(kUserPin)), kStatusOk);
    }
    void TearDown() override { ClearCertificateTable(); }

    void PutPair(const std::string& container, int key) {
        testpki::KeyPtr k = testpki::PoolRsaKey(key);
        testpki::CertPtr cert = testpki::MakeCertificate(k.get(), "CN " + container);
        ASSERT_EQ(testpki::PutCertificate(context.functionList, context.session, cert.get(), container),
                  CKR_OK);
        testpki::KeyObjects options;
        options.container = container;
        ASSERT_EQ(testpki::PutRsaKey(context.functionList, context.session, k.get(), options), CKR_OK);
    }

    ContainerCounts Left(std::u16string_view container) {
        TokenListing listing;
        ReadTokenObjects(context, listing);
        return CountContainer(TheCertificateTable(), container);
    }

    TokenContext context;
};

TEST_F(DeleteGroupTest, EmptiesAContainerHoldingSeveralObjectsOfAClass) {
    PutPair("{Twice}", 0);
    PutPair("{Twice}", 1);
    PutPair("{Other}", 2);
    const DeleteReport report = DeleteContainerObjects(context, u"{Twice}", ObjectKinds{});
    EXPECT_TRUE(report.complete);
    EXPECT_EQ(report.before.total(), 6u);
    EXPECT_EQ(report.after.total(), 0u);
    EXPECT_EQ(Left(u"{Other}").total(), 3u) << "another container is left alone";
}

// The token refuses every destruction from the Nth on: whatever N is, the certificate goes before the
// private key, and the public key only after it, so no private key is ever left without its public key
// and no certificate without its private key.
TEST_F(DeleteGroupTest, ATokenThatKeepsRefusingNeverSplitsAKeyPair) {
    for (unsigned long refusedFrom = 1; refusedFrom <= 3; ++refusedFrom) {
        SCOPED_TRACE("refused from destruction " + std::to_string(refusedFrom));
        PutPair("{Pair}", 0);
        wrap.fail("C_DestroyObject", refusedFrom, CKR_DEVICE_ERROR, kFaultWrapRepeat);
        const DeleteReport report = DeleteContainerObjects(context, u"{Pair}", ObjectKinds{});
        wrap.clear("C_DestroyObject");
        EXPECT_FALSE(report.complete);
        EXPECT_EQ(report.after.certificates, refusedFrom >= 2 ? 0u : 1u);
        EXPECT_EQ(report.after.privateKeys, refusedFrom >= 3 ? 0u : 1u);
        EXPECT_EQ(report.after.publicKeys, 1u) << "the public key stays while the private key is there";
        EXPECT_TRUE(DeleteContainerObjects(context, u"{Pair}", ObjectKinds{}).complete);
    }
}

TEST_F(DeleteGroupTest, TakesOnlyTheClassesAskedFor) {
    PutPair("{Pair}", 0);
    const DeleteReport report = DeleteContainerObjects(context, u"{Pair}", ObjectKinds{true, false, false});
    EXPECT_TRUE(report.complete);
    EXPECT_EQ(report.after.certificates, 0u);
    EXPECT_EQ(report.after.privateKeys, 1u);
    EXPECT_EQ(report.after.publicKeys, 1u);
}

} // namespace
