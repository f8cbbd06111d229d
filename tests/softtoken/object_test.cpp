// Objects: creation and its checks, reading and changing attributes, searching, destroying, the token's
// memory, and signing.
#include "tests/softtoken/module_fixture.h"

#include <cstring>

namespace softtoken_test {
namespace {

class ObjectTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        softtoken::NewTokenSettings tokenSettings;
        tokenSettings.publicMemory = 100000;
        tokenSettings.privateMemory = 100000;
        createToken(tokenSettings);
        initialize();
        session = openSession();
    }

    CK_OBJECT_HANDLE privateKey() {
        EXPECT_EQ(CKR_OK, login(session, CKU_USER, kUserPin));
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        EXPECT_EQ(CKR_OK, create(session, PrivateKeyTemplate("key", "c1"), &key));
        return key;
    }

    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

ByteVector Text(const std::string& s) {
    return ByteVector(s.begin(), s.end());
}

TEST_F(ObjectTest, CertificateGetsDefaultsAndKeepsItsContainerName) {
    CK_OBJECT_HANDLE cert = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, create(session, CertificateTemplate("my cert", "container-1"), &cert));
    EXPECT_EQ(Text("container-1"), attribute(session, cert, CKA_IXA_CONTAINER_NAME));
    EXPECT_EQ(Text("my cert"), attribute(session, cert, CKA_LABEL));
    EXPECT_EQ(ByteVector{CK_FALSE}, attribute(session, cert, CKA_PRIVATE));
    EXPECT_EQ(ByteVector{CK_TRUE}, attribute(session, cert, CKA_MODIFIABLE));
    EXPECT_EQ(3u, attribute(session, cert, CKA_CHECK_VALUE).size());
    EXPECT_TRUE(attribute(session, cert, CKA_ISSUER).empty());

    // Any object may carry the attribute; without one it is there and empty.
    CK_OBJECT_HANDLE data = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, create(session, Template().ulong(CKA_CLASS, CKO_DATA).boolean(CKA_TOKEN, true), &data));
    EXPECT_TRUE(attribute(session, data, CKA_IXA_CONTAINER_NAME).empty());
}

TEST_F(ObjectTest, CreationChecksTheTemplate) {
    struct Case {
        const char* what;
        Template tmpl;
        CK_RV expected;
    };
    const RsaKey& k = TestKey();
    Case cases[] = {
        {"no class", Template().boolean(CKA_TOKEN, true), CKR_TEMPLATE_INCOMPLETE},
        {"unknown class", Template().ulong(CKA_CLASS, CKO_SECRET_KEY), CKR_ATTRIBUTE_VALUE_INVALID},
        {"certificate without subject",
         Template()
             .ulong(CKA_CLASS, CKO_CERTIFICATE)
             .ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
             .text(CKA_VALUE, "x"),
         CKR_TEMPLATE_INCOMPLETE},
        {"certificate without type", Template().ulong(CKA_CLASS, CKO_CERTIFICATE), CKR_TEMPLATE_INCOMPLETE},
        {"other certificate type",
         Template().ulong(CKA_CLASS, CKO_CERTIFICATE).ulong(CKA_CERTIFICATE_TYPE, CKC_WTLS),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"class of the wrong size", Template().add(CKA_CLASS, "\x01", 1), CKR_ATTRIBUTE_VALUE_INVALID},
        {"boolean that is not 0 or 1", Template().ulong(CKA_CLASS, CKO_DATA).add(CKA_TOKEN, "\x02", 1),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"attribute a data object lacks", Template().ulong(CKA_CLASS, CKO_DATA).text(CKA_SUBJECT, "x"),
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"attribute twice", Template().ulong(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "a").text(CKA_LABEL, "b"),
         CKR_TEMPLATE_INCONSISTENT},
        {"key type other than RSA", Template().ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_EC),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"public key without exponent",
         Template()
             .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
             .ulong(CKA_KEY_TYPE, CKK_RSA)
             .bytes(CKA_MODULUS, k.modulus),
         CKR_TEMPLATE_INCOMPLETE},
        // Exponents no RSA key can sign with: 1 (signing would hand back its input) and even ones.
        {"public exponent 1",
         Template()
             .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
             .ulong(CKA_KEY_TYPE, CKK_RSA)
             .bytes(CKA_MODULUS, k.modulus)
             .add(CKA_PUBLIC_EXPONENT, "\x00\x01", 2),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"even public exponent",
         Template()
             .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
             .ulong(CKA_KEY_TYPE, CKK_RSA)
             .bytes(CKA_MODULUS, k.modulus)
             .add(CKA_PUBLIC_EXPONENT, "\x01\x00\x00", 3),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"attribute the token sets", PublicKeyTemplate("k", "c").boolean(CKA_LOCAL, true),
         CKR_ATTRIBUTE_READ_ONLY},
        {"modulus bits given", PublicKeyTemplate("k", "c").ulong(CKA_MODULUS_BITS, 1024),
         CKR_ATTRIBUTE_READ_ONLY},
        {"trusted certificate from a user", CertificateTemplate("c", "c").boolean(CKA_TRUSTED, true),
         CKR_ATTRIBUTE_READ_ONLY},
        {"bad date", CertificateTemplate("c", "c").text(CKA_START_DATE, "2024"), CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (Case& c : cases) {
        EXPECT_EQ(c.expected, create(session, c.tmpl)) << c.what;
    }
    EXPECT_TRUE(find(session).empty());
}

TEST_F(ObjectTest, PrivateObjectsNeedTheUser) {
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, create(session, PrivateKeyTemplate("key", "c1")));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN,
              create(session, Template().ulong(CKA_CLASS, CKO_DATA).boolean(CKA_PRIVATE, true)));
    ASSERT_EQ(CKR_OK, login(session, CKU_USER, kUserPin));
    // Key material is stored only sealed, so a private key is a private object.
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT,
              create(session, PrivateKeyTemplate("key", "c1").boolean(CKA_PRIVATE, false)));
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, create(session, PrivateKeyTemplate("key", "c1"), &key));
    ASSERT_EQ(CKR_OK, create(session, CertificateTemplate("cert", "c1")));
    EXPECT_EQ(2u, find(session).size());
    ASSERT_EQ(CKR_OK, f->C_Logout(session));
    EXPECT_EQ(1u, find(session).size());
    CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f->C_GetAttributeValue(session, key, &a, 1));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f->C_DestroyObject(session, key));
    // The SO does not see them either.
    ASSERT_EQ(CKR_OK, login(session, CKU_SO, kSoPin));
    EXPECT_EQ(1u, find(session).size());
}

TEST_F(ObjectTest, ReadOnlySessionsCannotChangeTokenObjects) {
    CK_OBJECT_HANDLE cert = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, create(session, CertificateTemplate("cert", "c1"), &cert));
    const CK_SESSION_HANDLE ro = openSession(0, false);
    EXPECT_EQ(CKR_SESSION_READ_ONLY, create(ro, CertificateTemplate("cert 2", "c2")));
    EXPECT_EQ(CKR_SESSION_READ_ONLY, f->C_DestroyObject(ro, cert));
    Template label = Template().text(CKA_LABEL, "new");
    EXPECT_EQ(CKR_SESSION_READ_ONLY, f->C_SetAttributeValue(ro, cert, label.data(), label.size()));
    // Session objects are the session's own, read-only session or not.
    EXPECT_EQ(CKR_OK, create(ro, CertificateTemplate("session cert", "c3", false)));
}

TEST_F(ObjectTest, SessionObjectsLiveAsLongAsTheirSession) {
    const CK_SESSION_HANDLE other = openSession();
    CK_OBJECT_HANDLE temp = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, create(other, CertificateTemplate("temp", "c1", false), &temp));
    EXPECT_EQ(1u, find(session).size()); // every session of the application sees it
    EXPECT_EQ(100000u, tokenInfo().ulFreePublicMemory);
    ASSERT_EQ(CKR_OK, f->C_CloseSession(other));
    EXPECT_TRUE(find(session).empty());
    CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f->C_GetAttributeValue(session, temp, &a, 1));
}

TEST_F(ObjectTest, GetAttributeValueFollowsTheStandard) {
    const CK_OBJECT_HANDLE key = privateKey();
    char label[3];
    char small[1];
    CK_ATTRIBUTE t[] = {
        {CKA_LABEL, nullptr, 0},            // length query
        {CKA_PRIVATE_EXPONENT, nullptr, 0}, // sensitive
        {CKA_VALUE, nullptr, 0},            // not an attribute of keys
    };
    // Either failure may be the answer; every entry is filled all the same.
    const CK_RV rv = f->C_GetAttributeValue(session, key, t, 3);
    EXPECT_TRUE(rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID) << rv;
    EXPECT_EQ(3u, t[0].ulValueLen);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[1].ulValueLen);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[2].ulValueLen);

    CK_ATTRIBUTE sensitive{CKA_PRIME_1, nullptr, 0};
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, f->C_GetAttributeValue(session, key, &sensitive, 1));
    CK_ATTRIBUTE invalid{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, f->C_GetAttributeValue(session, key, &invalid, 1));
    CK_ATTRIBUTE fits{CKA_LABEL, label, sizeof label};
    EXPECT_EQ(CKR_OK, f->C_GetAttributeValue(session, key, &fits, 1));
    EXPECT_EQ(0, std::memcmp(label, "key", 3));
    CK_ATTRIBUTE tooSmall{CKA_LABEL, small, sizeof small};
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_GetAttributeValue(session, key, &tooSmall, 1));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, tooSmall.ulValueLen);

    // What the certificate listing of the tool reads from a private key is all there.
    const CK_ATTRIBUTE_TYPE listing[] = {CKA_CLASS,     CKA_KEY_TYPE,        CKA_ID,
                                         CKA_SENSITIVE, CKA_DECRYPT,         CKA_SIGN,
                                         CKA_MODULUS,   CKA_PUBLIC_EXPONENT, CKA_IXA_CONTAINER_NAME};
    for (CK_ATTRIBUTE_TYPE type : listing) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        EXPECT_EQ(CKR_OK, f->C_GetAttributeValue(session, key, &a, 1)) << std::hex << type;
    }
    EXPECT_EQ(TestKey().modulus, attribute(session, key, CKA_MODULUS));
    EXPECT_EQ(ByteVector{CK_FALSE}, attribute(session, key, CKA_ALWAYS_SENSITIVE));
}

TEST_F(ObjectTest, SetAttributeValueKeepsTheRules) {
    const CK_OBJECT_HANDLE key = privateKey();
    Template label = Template().text(CKA_LABEL, "renamed").text(CKA_IXA_CONTAINER_NAME, "c9");
    ASSERT_EQ(CKR_OK, f->C_SetAttributeValue(session, key, label.data(), label.size()));
    EXPECT_EQ(Text("renamed"), attribute(session, key, CKA_LABEL));
    EXPECT_EQ(Text("c9"), attribute(session, key, CKA_IXA_CONTAINER_NAME));

    struct Case {
        const char* what;
        Template tmpl;
        CK_RV expected;
    };
    Case cases[] = {
        {"sensitive back to false", Template().boolean(CKA_SENSITIVE, false), CKR_ATTRIBUTE_READ_ONLY},
        {"extractable to true", Template().boolean(CKA_EXTRACTABLE, true), CKR_ATTRIBUTE_READ_ONLY},
        {"class", Template().ulong(CKA_CLASS, CKO_DATA), CKR_ATTRIBUTE_READ_ONLY},
        {"private flag", Template().boolean(CKA_PRIVATE, false), CKR_ATTRIBUTE_READ_ONLY},
        {"unknown attribute", Template().text(CKA_URL, "x"), CKR_ATTRIBUTE_TYPE_INVALID},
        {"bad value", Template().add(CKA_SIGN, "\x05", 1), CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (Case& c : cases) {
        EXPECT_EQ(c.expected, f->C_SetAttributeValue(session, key, c.tmpl.data(), c.tmpl.size())) << c.what;
    }
    // A refused change leaves every attribute as it was, the allowed ones of the same call too.
    Template mixed = Template().text(CKA_LABEL, "not this").boolean(CKA_SENSITIVE, false);
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, f->C_SetAttributeValue(session, key, mixed.data(), mixed.size()));
    EXPECT_EQ(Text("renamed"), attribute(session, key, CKA_LABEL));

    CK_OBJECT_HANDLE fixed = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK,
              create(session, CertificateTemplate("fixed", "c").boolean(CKA_MODIFIABLE, false), &fixed));
    EXPECT_EQ(CKR_ACTION_PROHIBITED, f->C_SetAttributeValue(session, fixed, label.data(), label.size()));
    CK_OBJECT_HANDLE kept = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK,
              create(session, CertificateTemplate("kept", "c").boolean(CKA_DESTROYABLE, false), &kept));
    EXPECT_EQ(CKR_ACTION_PROHIBITED, f->C_DestroyObject(session, kept));
}

TEST_F(ObjectTest, FindMatchesEveryAttributeOfTheTemplate) {
    ASSERT_EQ(CKR_OK, create(session, CertificateTemplate("a", "c1")));
    ASSERT_EQ(CKR_OK, create(session, CertificateTemplate("b", "c2")));
    ASSERT_EQ(CKR_OK, create(session, PublicKeyTemplate("b", "c2")));
    EXPECT_EQ(3u, find(session).size());
    EXPECT_EQ(2u,
              find(session, Template().ulong(CKA_CLASS, CKO_CERTIFICATE).boolean(CKA_TOKEN, true)).size());
    EXPECT_EQ(2u, find(session, Template().text(CKA_IXA_CONTAINER_NAME, "c2")).size());
    EXPECT_EQ(1u, find(session, Template().ulong(CKA_CLASS, CKO_PUBLIC_KEY).text(CKA_LABEL, "b")).size());
    EXPECT_TRUE(find(session, Template().text(CKA_LABEL, "c")).empty());

    EXPECT_EQ(CKR_OK, f->C_FindObjectsInit(session, nullptr, 0));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, f->C_FindObjectsInit(session, nullptr, 0));
    EXPECT_EQ(CKR_OK, f->C_FindObjectsFinal(session));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_FindObjectsFinal(session));
    CK_OBJECT_HANDLE h;
    CK_ULONG n;
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_FindObjects(session, &h, 1, &n));
}

// The module cannot know how long the caller's buffer is: a length no attribute reaches is refused before a
// byte of it is read.
TEST_F(ObjectTest, SearchValuesLongerThanAnyAttributeAreRefusedUnread) {
    ASSERT_EQ(CKR_OK, create(session, CertificateTemplate("a", "c1")));
    CK_ULONG certificate = CKO_CERTIFICATE;
    for (const CK_ULONG length : {(CK_ULONG{1} << 24) + 1, CK_ULONG{0xFFFFFFFF}}) {
        CK_ATTRIBUTE lie{CKA_CLASS, &certificate, length};
        EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, f->C_FindObjectsInit(session, &lie, 1)) << length;
    }
    EXPECT_EQ(1u, find(session, Template().ulong(CKA_CLASS, CKO_CERTIFICATE)).size());
}

TEST_F(ObjectTest, HiddenValuesNeverMatchASearch) {
    privateKey();
    EXPECT_TRUE(find(session, Template().bytes(CKA_PRIVATE_EXPONENT, TestKey().privateExponent)).empty());
    EXPECT_EQ(1u, find(session, Template().bytes(CKA_MODULUS, TestKey().modulus)).size());
}

TEST_F(ObjectTest, DestroyDuringASearchEndsNothingElse) {
    // The tool destroys the object it found while its search is still open.
    ASSERT_EQ(CKR_OK, create(session, CertificateTemplate("a", "c1")));
    ASSERT_EQ(CKR_OK, create(session, CertificateTemplate("b", "c2")));
    ASSERT_EQ(CKR_OK, f->C_FindObjectsInit(session, nullptr, 0));
    CK_OBJECT_HANDLE first = 0;
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, f->C_FindObjects(session, &first, 1, &n));
    ASSERT_EQ(1u, n);
    ASSERT_EQ(CKR_OK, f->C_DestroyObject(session, first));
    CK_OBJECT_HANDLE next = 0;
    ASSERT_EQ(CKR_OK, f->C_FindObjects(session, &next, 1, &n));
    EXPECT_EQ(1u, n);
    ASSERT_EQ(CKR_OK, f->C_FindObjectsFinal(session));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f->C_DestroyObject(session, first));
    EXPECT_EQ(1u, find(session).size());
}

TEST_F(ObjectTest, MemoryIsAccountedAndAFullTokenSaysSo) {
    finalize();
    softtoken::NewTokenSettings tokenSettings;
    tokenSettings.publicMemory = 4000;
    tokenSettings.privateMemory = 1500;
    tokenSettings.slot = 1;
    createToken(tokenSettings);
    initialize();
    session = openSession(1);
    CK_OBJECT_HANDLE cert = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, create(session, CertificateTemplate("a", "c1"), &cert));
    CK_ULONG size = 0;
    ASSERT_EQ(CKR_OK, f->C_GetObjectSize(session, cert, &size));
    EXPECT_GT(size, 0u);
    EXPECT_EQ(4000u - size, tokenInfo(1).ulFreePublicMemory);
    EXPECT_EQ(1500u, tokenInfo(1).ulFreePrivateMemory);

    const std::string big(4000, 'x');
    EXPECT_EQ(CKR_DEVICE_MEMORY, create(session, CertificateTemplate("big", "c").text(CKA_URL, big)));
    Template grow = Template().text(CKA_LABEL, big);
    EXPECT_EQ(CKR_DEVICE_MEMORY, f->C_SetAttributeValue(session, cert, grow.data(), grow.size()));

    // Private objects fill the private memory.
    const CK_OBJECT_HANDLE key = privateKey();
    ASSERT_EQ(CKR_OK, f->C_GetObjectSize(session, key, &size));
    EXPECT_EQ(1500u - size, tokenInfo(1).ulFreePrivateMemory);
    EXPECT_EQ(CKR_DEVICE_MEMORY, create(session, PrivateKeyTemplate("second", "c2")));
    ASSERT_EQ(CKR_OK, f->C_DestroyObject(session, key));
    EXPECT_EQ(1500u, tokenInfo(1).ulFreePrivateMemory);
}

TEST_F(ObjectTest, SignsWithBothMechanisms) {
    const CK_OBJECT_HANDLE key = privateKey();
    const ByteVector data = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_TRUE(VerifySignature(data, sign(session, key, CKM_SHA256_RSA_PKCS, data), true));
    EXPECT_TRUE(VerifySignature(data, sign(session, key, CKM_RSA_PKCS, data), false));

    // In parts.
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, f->C_SignInit(session, &m, key));
    ByteVector part1 = {'h', 'e'};
    ByteVector part2 = {'l', 'l', 'o'};
    ASSERT_EQ(CKR_OK, f->C_SignUpdate(session, part1.data(), part1.size()));
    ASSERT_EQ(CKR_OK, f->C_SignUpdate(session, part2.data(), part2.size()));
    ByteVector signature(128);
    CK_ULONG len = 10;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_SignFinal(session, signature.data(), &len));
    EXPECT_EQ(128u, len);
    ASSERT_EQ(CKR_OK, f->C_SignFinal(session, signature.data(), &len));
    EXPECT_TRUE(VerifySignature(data, signature, true));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_SignFinal(session, signature.data(), &len));
}

TEST_F(ObjectTest, SignInitChecksKeyAndMechanism) {
    const CK_OBJECT_HANDLE key = privateKey();
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, create(session, PublicKeyTemplate("pub", "c1"), &pub));
    CK_OBJECT_HANDLE noSign = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, create(session, PrivateKeyTemplate("k", "c"), &noSign));
    Template off = Template().boolean(CKA_SIGN, false);
    ASSERT_EQ(CKR_OK, f->C_SetAttributeValue(session, noSign, off.data(), off.size()));
    CK_MECHANISM good{CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM other{CKM_RSA_PKCS_PSS, nullptr, 0};
    CK_BYTE param = 0;
    CK_MECHANISM withParam{CKM_RSA_PKCS, &param, 1};
    EXPECT_EQ(CKR_MECHANISM_INVALID, f->C_SignInit(session, &other, key));
    CK_MECHANISM generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, f->C_SignInit(session, &generation, key));
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, f->C_SignInit(session, &withParam, key));
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, f->C_SignInit(session, &good, pub));
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, f->C_SignInit(session, &good, noSign));
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, f->C_SignInit(session, &good, 12345));
    ASSERT_EQ(CKR_OK, f->C_SignInit(session, &good, key));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, f->C_SignInit(session, &good, key));
    // Too long for one PKCS #1 block ends the operation.
    ByteVector tooLong(128 - 10);
    CK_ULONG len = 0;
    EXPECT_EQ(CKR_DATA_LEN_RANGE, f->C_Sign(session, tooLong.data(), tooLong.size(), nullptr, &len));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_Sign(session, tooLong.data(), 1, nullptr, &len));
    // Logging out takes the key away from a started operation.
    ASSERT_EQ(CKR_OK, f->C_SignInit(session, &good, key));
    ASSERT_EQ(CKR_OK, f->C_Logout(session));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_Sign(session, tooLong.data(), 1, nullptr, &len));
}

TEST_F(ObjectTest, AlwaysAuthenticateKeyWantsThePinForEachSignature) {
    ASSERT_EQ(CKR_OK, login(session, CKU_USER, kUserPin));
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK,
              create(session, PrivateKeyTemplate("k", "c").boolean(CKA_ALWAYS_AUTHENTICATE, true), &key));
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ByteVector data = {1, 2, 3};
    ByteVector signature(128);
    CK_ULONG len = signature.size();
    ASSERT_EQ(CKR_OK, f->C_SignInit(session, &m, key));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f->C_Sign(session, data.data(), data.size(), signature.data(), &len));

    ASSERT_EQ(CKR_OK, f->C_SignInit(session, &m, key));
    EXPECT_EQ(CKR_PIN_INCORRECT, login(session, CKU_CONTEXT_SPECIFIC, "0000"));
    ASSERT_EQ(CKR_OK, login(session, CKU_CONTEXT_SPECIFIC, kUserPin));
    ASSERT_EQ(CKR_OK, f->C_Sign(session, data.data(), data.size(), signature.data(), &len));
    EXPECT_TRUE(VerifySignature(data, signature, true));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, [&] {
        CK_SESSION_INFO info{};
        f->C_GetSessionInfo(session, &info);
        return info.state;
    }());
}

TEST_F(ObjectTest, RandomNumbersComeFromTheToken) {
    CK_BYTE a[32] = {};
    CK_BYTE b[32] = {};
    ASSERT_EQ(CKR_OK, f->C_GenerateRandom(session, a, sizeof a));
    ASSERT_EQ(CKR_OK, f->C_GenerateRandom(session, b, sizeof b));
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
    // A length beyond what the token gives in one call is refused, not cut to what fits in an int.
    CK_BYTE guard[64] = {};
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_GenerateRandom(session, guard, 0x100000020));
    EXPECT_EQ(ByteVector(sizeof guard, 0), ByteVector(guard, guard + sizeof guard));
    EXPECT_EQ(CKR_RANDOM_SEED_NOT_SUPPORTED, f->C_SeedRandom(session, a, sizeof a));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_SeedRandom(session, nullptr, 1));
}

} // namespace
} // namespace softtoken_test
