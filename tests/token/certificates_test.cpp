// The certificate and key listings and the deletions, against the software token with the user
// logged in (as the certificates page does first), and their failure paths through the fault wrapper.
// The software token returns objects in the order they were made, so that is the search order here.
#include "tests/support/test_pki.h"
#include "tests/token/token_fixture.h"
#include "token/certificates.h"
#include "token/container_objects.h"
#include "x509/subject_name.h"

#include <algorithm>
#include <ctime>

namespace {

using namespace tokentest;
using Names = std::vector<std::string>;
using Texts = std::vector<std::u16string>;

const std::u16string kUntouched = u"(caller's text)";

class CertificatesTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        env.createToken(DefaultTokenSettings());
        Open(context);
        ASSERT_EQ(LoginUser(context, U16(kUserPin)), kStatusOk);
        ClearCertificateTable();
        names.fill(kUntouched);
        wrap.clearLog();
    }
    void TearDown() override { ClearCertificateTable(); }

    CK_FUNCTION_LIST* F() { return context.functionList; }

    void PutCertificate(const std::string& container, const std::string& commonName, int key = 0) {
        testpki::KeyPtr k = testpki::PoolRsaKey(key);
        testpki::CertPtr cert = testpki::MakeCertificate(k.get(), commonName);
        ASSERT_EQ(testpki::PutCertificate(F(), context.session, cert.get(), container), CKR_OK);
    }
    // One half of a pool key (CKO_PUBLIC_KEY or CKO_PRIVATE_KEY); no label leaves the token's default.
    void PutKeyHalf(CK_OBJECT_CLASS half, const std::string& container, const std::string& label = {},
                    int key = 0) {
        testpki::KeyObjects options;
        options.container = container;
        options.label = label;
        options.publicKey = half == CKO_PUBLIC_KEY;
        options.privateKey = half == CKO_PRIVATE_KEY;
        ASSERT_EQ(testpki::PutRsaKey(F(), context.session, testpki::PoolRsaKey(key).get(), options), CKR_OK);
    }
    // A certificate and both halves of its key, the keys labelled.
    void PutContainer(const std::string& container, const std::string& commonName, int key = 0) {
        PutCertificate(container, commonName, key);
        PutKeyHalf(CKO_PUBLIC_KEY, container, "pub " + container, key);
        PutKeyHalf(CKO_PRIVATE_KEY, container, "priv " + container, key);
    }

    // Container names of the objects of a class left on the token, in search order.
    Names OnToken(CK_OBJECT_CLASS cls) {
        Names found;
        for (const CK_OBJECT_HANDLE h : testpki::FindObjects(F(), context.session, cls)) {
            const testpki::Bytes value =
                testpki::ReadAttribute(F(), context.session, h, CKA_IXA_CONTAINER_NAME);
            found.emplace_back(value.begin(), value.end());
        }
        return found;
    }

    static Texts Column(const std::array<std::u16string, kCertificateTableSlots>& column, std::size_t count) {
        return Texts(column.begin(), column.begin() + count);
    }
    Texts NameList(std::size_t count) const { return Texts(names.begin(), names.begin() + count); }

    static std::u16string SubjectOf(std::size_t slot) {
        const X509* cert = TheCertificateTable().contexts[slot].get();
        return cert == nullptr ? u"(none)" : SubjectString(X509_get_subject_name(cert));
    }

    TokenContext context;
    ObjectNames names;
};

// --- Listing ---------------------------------------------------------------------------------------

TEST_F(CertificatesTest, ListsTheCertificateAndKeysOfAContainer) {
    PutContainer("{7F3A}", "Nguyễn Văn An - MST:0101234567", 1);
    // A key without a label gets the decoder's text for an empty one.
    PutKeyHalf(CKO_PUBLIC_KEY, "{Keys only}", {}, 2);
    const CertificateTable& table = TheCertificateTable();

    ListCertificates(context, names);
    EXPECT_EQ(SubjectOf(0), u"C=VN, O=Test, CN=Nguyễn Văn An - MST:0101234567");
    EXPECT_EQ(NameList(2), (Texts{u"Nguyễn Văn An ", kUntouched}));
    EXPECT_EQ(Column(table.certContainers, 2), (Texts{u"{7F3A}", u""}));
    EXPECT_EQ(table.contexts[1], nullptr);

    names.fill(kUntouched);
    ListPublicKeys(context, names);
    EXPECT_EQ(NameList(3), (Texts{u"pub {7F3A}", u"[!! NULL !!]", kUntouched}));
    EXPECT_EQ(Column(table.publicKeyContainers, 3), (Texts{u"{7F3A}", u"{Keys only}", u""}));

    names.fill(kUntouched);
    ListPrivateKeys(context, names);
    EXPECT_EQ(NameList(2), (Texts{u"priv {7F3A}", kUntouched}));
    EXPECT_EQ(Column(table.privateKeyContainers, 2), (Texts{u"{7F3A}", u""}));
    EXPECT_EQ(Column(table.certContainers, 1), (Texts{u"{7F3A}"})) << "the columns are independent";

    ClearCertificateTable();
    EXPECT_EQ(table.contexts[0], nullptr);
    EXPECT_EQ(Column(table.certContainers, 1), (Texts{u""}));
    EXPECT_EQ(Column(table.publicKeyContainers, 2), (Texts{u"", u""}));
    EXPECT_EQ(Column(table.privateKeyContainers, 1), (Texts{u""}));
}

// The listing keeps each value with its validity period and decodes it only when asked; a listing read
// again hands out the decoding made before.
TEST_F(CertificatesTest, ACertificateIsDecodedWhenAskedAndOnceAcrossListings) {
    PutCertificate("{A}", "A");
    ListCertificates(context, names);
    const ListedCertificate& listed = TheCertificateTable().contexts[0];
    ASSERT_FALSE(listed.empty());
    X509* const decoded = listed.get();
    ASSERT_NE(decoded, nullptr);
    EXPECT_TRUE(std::ranges::equal(listed.der(), testpki::Der(decoded)));
    const auto seconds = [](const ASN1_TIME* time) {
        std::tm tm{};
        EXPECT_EQ(ASN1_TIME_to_tm(time, &tm), 1);
        return static_cast<long long>(timegm(&tm));
    };
    EXPECT_EQ(listed.notBefore(), seconds(X509_get0_notBefore(decoded)));
    EXPECT_EQ(listed.notAfter(), seconds(X509_get0_notAfter(decoded)));

    ClearCertificateTable();
    EXPECT_TRUE(TheCertificateTable().contexts[0].empty());
    ListCertificates(context, names);
    EXPECT_EQ(TheCertificateTable().contexts[0].get(), decoded);
}

// The container check's read: two C_GetAttributeValue per object, the key numbers of a certificate
// taken from its value; an object that refuses one attribute is read attribute by attribute and
// loses nothing else.
TEST_F(CertificatesTest, TheContainerReadTakesTwoCallsPerObjectAndFallsBackPerAttribute) {
    PutContainer("{7F3A}", "Holder", 1);
    const testpki::Bytes modulus = testpki::Modulus(testpki::PoolRsaKey(1).get());
    const auto check = [&](const std::vector<ContainerObject>& objects) {
        ASSERT_EQ(objects.size(), 3u);
        for (const ContainerObject& object : objects) {
            EXPECT_TRUE(object.named);
            EXPECT_EQ(object.container, "{7F3A}");
            EXPECT_TRUE(std::ranges::equal(object.modulus, modulus));
            EXPECT_FALSE(object.publicExponent.empty());
        }
        EXPECT_EQ(objects[0].part, ContainerPart::kPublicKey);
        EXPECT_EQ(objects[1].part, ContainerPart::kPrivateKey);
        EXPECT_EQ(objects[2].part, ContainerPart::kCertificate);
        EXPECT_GT(objects[2].notBefore, 0);
    };
    wrap.clearLog();
    const auto read = ReadContainerObjects(context);
    ASSERT_TRUE(read.has_value());
    check(*read);
    EXPECT_EQ(wrap.calls("C_GetAttributeValue"), 6u);

    // The private key's first read answers as if an attribute were hidden.
    wrap.clearLog();
    wrap.fail("C_GetAttributeValue", 3, CKR_ATTRIBUTE_SENSITIVE);
    const auto again = ReadContainerObjects(context);
    ASSERT_TRUE(again.has_value());
    check(*again);
    EXPECT_TRUE(again->at(1).decrypts);
}

TEST_F(CertificatesTest, OneHandlePerSearchCallTwoReadsPerObjectAndAFinalAfterTheInit) {
    PutCertificate("{A}", "A");
    PutCertificate("{B}", "B");
    PutCertificate("{C}", "C");
    wrap.clearLog();

    ListCertificates(context, names);
    const Names perObject = {"C_FindObjects", "C_GetAttributeValue", "C_GetAttributeValue"};
    Names expected = {"C_FindObjectsInit"};
    for (int i = 0; i < 3; ++i) {
        expected.insert(expected.end(), perObject.begin(), perObject.end());
    }
    expected.insert(expected.end(), {"C_FindObjects", "C_FindObjectsFinal"});
    EXPECT_EQ(Log(), expected) << "a search asking for more than one handle at a time calls less often";
    EXPECT_EQ(wrap.lastCall("C_FindObjectsFinal")->result, CKR_OK);
    EXPECT_EQ(NameList(3), (Texts{u"A", u"B", u"C"}));
    EXPECT_EQ(context.containerName, u"") << "emptied before each object, the last search found none";
}

TEST_F(CertificatesTest, ThirtyOneCertificatesListTheFirstThirtyInSearchOrder) {
    for (int i = 0; i < 31; ++i) {
        const std::string n = std::to_string(100 + i);
        PutCertificate("{" + n + "}", "Cert " + n);
    }
    const Names order = OnToken(CKO_CERTIFICATE);
    ASSERT_EQ(order.size(), 31u);
    wrap.clearLog();

    ListCertificates(context, names);
    const CertificateTable& table = TheCertificateTable();
    for (std::size_t i = 0; i < kCertificateTableSlots; ++i) {
        const std::string n = order[i].substr(1, 3);
        EXPECT_EQ(table.certContainers[i], U16(order[i]));
        EXPECT_EQ(names[i], U16("Cert " + n));
        EXPECT_NE(table.contexts[i], nullptr);
    }
    EXPECT_EQ(wrap.calls("C_FindObjects"), 30u) << "the search ends at the 30th object";
    EXPECT_EQ(Log().back(), "C_FindObjectsFinal");
}

TEST_F(CertificatesTest, TwoCertificatesOfOneContainerTakeTwoSlots) {
    PutCertificate("{Shared}", "Old", 0);
    PutCertificate("{Shared}", "Renewed", 1);
    ListCertificates(context, names);
    EXPECT_EQ(Column(TheCertificateTable().certContainers, 3), (Texts{u"{Shared}", u"{Shared}", u""}));
    EXPECT_EQ(NameList(3), (Texts{u"Old", u"Renewed", kUntouched}));
}

TEST_F(CertificatesTest, ACertificateThatDoesNotDecodeKeepsItsSlotAndContainer) {
    PutCertificate("{Good 1}", "Good 1");
    const std::string junk = "not a certificate";
    ASSERT_EQ(testpki::PutCertificate(F(), context.session, testpki::Bytes(junk.begin(), junk.end()),
                                      testpki::DerName({{"CN", "Broken"}}), "{Broken}"),
              CKR_OK);
    PutCertificate("{Good 2}", "Good 2");

    ListCertificates(context, names);
    const CertificateTable& table = TheCertificateTable();
    EXPECT_EQ(Column(table.certContainers, 3), (Texts{u"{Good 1}", u"{Broken}", u"{Good 2}"}));
    EXPECT_EQ(NameList(3), (Texts{u"Good 1", u"", u"Good 2"}));
    EXPECT_NE(table.contexts[0], nullptr);
    EXPECT_EQ(table.contexts[1], nullptr);
    EXPECT_NE(table.contexts[2], nullptr);
}

TEST_F(CertificatesTest, AnObjectWhoseAttributesCannotBeReadIsPassedOver) {
    PutCertificate("{A}", "A");
    PutCertificate("{Foreign}", "Foreign");
    PutCertificate("{C}", "C");
    // The second object's reads are calls 3 (lengths) and 4 (values).
    // A foreign object (one without an attribute the listing reads, or hiding it) leaves the listing
    // whole; a token that fails to answer does not.
    const struct {
        unsigned long nth;
        CK_RV rv;
        bool whole;
    } cases[] = {
        {3, CKR_ATTRIBUTE_TYPE_INVALID, true}, // no container-name attribute
        {4, CKR_ATTRIBUTE_TYPE_INVALID, false}, {3, CKR_ATTRIBUTE_SENSITIVE, true},
        {3, CKR_DEVICE_ERROR, false},           {4, CKR_DEVICE_ERROR, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "read " << c.nth << " fails with 0x" << std::hex << c.rv);
        ClearCertificateTable();
        names.fill(kUntouched);
        wrap.clearLog();
        wrap.fail("C_GetAttributeValue", c.nth, c.rv);

        EXPECT_EQ(ListCertificates(context, names), c.whole);
        EXPECT_EQ(Column(TheCertificateTable().certContainers, 3), (Texts{u"{A}", u"{C}", u""}));
        EXPECT_EQ(NameList(3), (Texts{u"A", u"C", kUntouched}));
        EXPECT_EQ(wrap.calls("C_FindObjects"), 4u) << "the search goes on after the object";
        EXPECT_EQ(Log().back(), "C_FindObjectsFinal");
    }
}

TEST_F(CertificatesTest, ASearchThatFailsKeepsWhatWasListed) {
    PutCertificate("{A}", "A");
    PutCertificate("{B}", "B");
    PutCertificate("{C}", "C");
    const struct {
        const char* entry;
        unsigned long nth;
        CK_RV rv;
        Texts listed;
    } cases[] = {
        {"C_FindObjects", 3, CKR_DEVICE_ERROR, {u"{A}", u"{B}", u""}},
        {"C_FindObjects", 1, CKR_SESSION_HANDLE_INVALID, {u"", u"", u""}},
        {"C_FindObjectsInit", 1, CKR_OPERATION_ACTIVE, {u"", u"", u""}},
        {"C_FindObjectsFinal", 1, CKR_DEVICE_ERROR, {u"{A}", u"{B}", u"{C}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.entry << " call " << c.nth);
        ClearCertificateTable();
        wrap.clearLog();
        wrap.fail(c.entry, c.nth, c.rv);

        EXPECT_FALSE(ListCertificates(context, names)) << "a listing cut short is not whole";
        EXPECT_EQ(Column(TheCertificateTable().certContainers, 3), c.listed);
        EXPECT_EQ(wrap.calls("C_FindObjectsFinal"), 1u) << "a Final after every Init, whatever the answers";
        EXPECT_EQ(Log().back(), "C_FindObjectsFinal");
    }
}

TEST_F(CertificatesTest, PrivateKeysShowOnlyWhileTheUserIsLoggedIn) {
    PutContainer("{A}", "A");
    ASSERT_TRUE(Logout(context));
    ListPublicKeys(context, names);
    ListPrivateKeys(context, names);
    EXPECT_EQ(Column(TheCertificateTable().publicKeyContainers, 1), (Texts{u"{A}"}));
    EXPECT_EQ(Column(TheCertificateTable().privateKeyContainers, 1), (Texts{u""}));
}

// --- Deletion --------------------------------------------------------------------------------------

TEST_F(CertificatesTest, DeletingAGroupRemovesItsObjectsAndNoOther) {
    PutContainer("{A}", "A", 0);
    PutContainer("{B}", "B", 1);
    PutKeyHalf(CKO_PUBLIC_KEY, "{Keys}", {}, 2);
    PutKeyHalf(CKO_PRIVATE_KEY, "{Keys}", {}, 2);
    wrap.clearLog();

    DeleteCertificate(u"{A}", context);
    EXPECT_EQ(Log(), (Names{"C_FindObjectsInit", "C_FindObjects", "C_GetAttributeValue",
                            "C_GetAttributeValue", "C_DestroyObject", "C_FindObjectsFinal"}))
        << "destroyed while the search is active, and the search ends there";
    DeletePublicKey(u"{A}", context);
    DeletePrivateKey(u"{A}", context);
    EXPECT_EQ(OnToken(CKO_CERTIFICATE), (Names{"{B}"}));
    EXPECT_EQ(OnToken(CKO_PUBLIC_KEY), (Names{"{B}", "{Keys}"}));
    EXPECT_EQ(OnToken(CKO_PRIVATE_KEY), (Names{"{B}", "{Keys}"}));

    // A container without a certificate still loses its keys.
    DeleteCertificate(u"{Keys}", context);
    DeletePublicKey(u"{Keys}", context);
    DeletePrivateKey(u"{Keys}", context);
    EXPECT_EQ(OnToken(CKO_CERTIFICATE), (Names{"{B}"}));
    EXPECT_EQ(OnToken(CKO_PUBLIC_KEY), (Names{"{B}"}));
    EXPECT_EQ(OnToken(CKO_PRIVATE_KEY), (Names{"{B}"}));
}

TEST_F(CertificatesTest, EachDeleteRemovesOneObject) {
    PutCertificate("{Other}", "Other");
    PutCertificate("{Shared}", "Old");
    PutCertificate("{Shared}", "Renewed", 1);
    DeleteCertificate(u"{Shared}", context);
    EXPECT_EQ(OnToken(CKO_CERTIFICATE), (Names{"{Other}", "{Shared}"}));
    ListCertificates(context, names);
    EXPECT_EQ(names[1], u"Renewed") << "the first in search order went first";
    DeleteCertificate(u"{Shared}", context);
    EXPECT_EQ(OnToken(CKO_CERTIFICATE), (Names{"{Other}"}));
}

TEST_F(CertificatesTest, ANameNoObjectCarriesDestroysNothing) {
    PutContainer("{Abc}", "A");
    for (const std::u16string_view name : {u"{Zzz}", u"{abc}", u"{Abc} ", u"{Ab", u""}) {
        DeleteCertificate(name, context);
        DeletePublicKey(name, context);
        DeletePrivateKey(name, context);
    }
    EXPECT_EQ(wrap.calls("C_DestroyObject"), 0u);
    EXPECT_EQ(wrap.calls("C_FindObjectsFinal"), wrap.calls("C_FindObjectsInit"));
    EXPECT_EQ(OnToken(CKO_CERTIFICATE), (Names{"{Abc}"}));
    EXPECT_EQ(OnToken(CKO_PUBLIC_KEY), (Names{"{Abc}"}));
    EXPECT_EQ(OnToken(CKO_PRIVATE_KEY), (Names{"{Abc}"}));
}

TEST_F(CertificatesTest, AnUnreadableObjectBeforeTheMatchDoesNotProtectIt) {
    PutCertificate("{Foreign}", "Foreign");
    PutCertificate("{A}", "A");
    wrap.clearLog();
    wrap.fail("C_GetAttributeValue", 1, CKR_ATTRIBUTE_TYPE_INVALID);
    DeleteCertificate(u"{A}", context);
    EXPECT_EQ(OnToken(CKO_CERTIFICATE), (Names{"{Foreign}"}));

    // An object whose attributes cannot be read is never taken for a match.
    PutCertificate("{A}", "A again");
    wrap.clearLog();
    wrap.fail("C_GetAttributeValue", 2, CKR_DEVICE_ERROR);
    DeleteCertificate(u"{Foreign}", context);
    EXPECT_EQ(wrap.calls("C_DestroyObject"), 0u);
    EXPECT_EQ(OnToken(CKO_CERTIFICATE), (Names{"{Foreign}", "{A}"}));
}

TEST_F(CertificatesTest, ARefusedDestroyLeavesTheObject) {
    PutContainer("{A}", "A");
    wrap.fail("C_DestroyObject", 1, CKR_ACTION_PROHIBITED);
    DeletePrivateKey(u"{A}", context);
    EXPECT_EQ(wrap.calls("C_DestroyObject"), 1u);
    EXPECT_EQ(Log().back(), "C_FindObjectsFinal");
    EXPECT_EQ(OnToken(CKO_PRIVATE_KEY), (Names{"{A}"}));
    ListPrivateKeys(context, names);
    EXPECT_EQ(TheCertificateTable().privateKeyContainers[0], u"{A}") << "the rebuilt tree still shows it";
}

} // namespace
