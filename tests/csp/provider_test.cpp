// The provider: containers, keys by spec, attaching certificates and importing keys, checked back
// on the software token.
#include "csp/provider.h"
#include "tests/csp/csp_fixture.h"

#include <openssl/core_names.h>
#include <regex>
#include <set>

namespace {

using namespace csptest;

// Every test here starts with the user logged in and the provider open. Results are then read back
// through the fixture's own session with direct PKCS #11 calls, so a test doesn't rest on the
// provider's return code alone.
class ProviderTest : public CspTest {
protected:
    // The base SetUp has to run first, since the login needs the token and session it prepares.
    // The ASSERT matters: googletest skips the test body after a fatal failure in SetUp, so no
    // test runs against a provider that failed to open.
    void SetUp() override {
        CspTest::SetUp();
        LogIn();
        ASSERT_EQ(provider.Open(), kCspOk);
    }

    // The key material of a pool key as the import takes it.
    static RsaKeyMaterial Material(EVP_PKEY* key) {
        RsaKeyMaterial m;
        // Each field must stay paired with its own OpenSSL name. The CRT values depend on which
        // prime is which: exponent1 belongs to prime1, exponent2 to prime2, and swapping one pair
        // alone would describe a broken key.
        const std::pair<SecureBytes*, const char*> parts[] = {
            {&m.modulus, OSSL_PKEY_PARAM_RSA_N},           {&m.publicExponent, OSSL_PKEY_PARAM_RSA_E},
            {&m.privateExponent, OSSL_PKEY_PARAM_RSA_D},   {&m.prime1, OSSL_PKEY_PARAM_RSA_FACTOR1},
            {&m.prime2, OSSL_PKEY_PARAM_RSA_FACTOR2},      {&m.exponent1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
            {&m.exponent2, OSSL_PKEY_PARAM_RSA_EXPONENT2}, {&m.coefficient, OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
        };
        for (const auto& [out, name] : parts) {
            // Starting from null makes OpenSSL allocate the number, which the caller then owns and
            // must free on each round.
            BIGNUM* bn = nullptr;
            EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
            // BN_num_bytes gives the shortest length, so the big-endian bytes carry no leading
            // zeros; an exponent of 65537 becomes 01 00 01.
            std::string bytes(BN_num_bytes(bn), '\0');
            BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
            // The clearing variant wipes the number before freeing it, since most of these parts
            // are private.
            BN_clear_free(bn);
            *out = SecureBytes(bytes);
        }
        return m;
    }

    TokenProvider provider;
};

// A plain TEST without the fixture, so there is neither login nor session. The key, certificate
// and key material passed are empty, yet kCspNotOpen is expected each time: the open check has to
// come before any check of the arguments.
TEST(ProviderClosedTest, EveryOperationWantsAnOpenProvider) {
    TokenProvider provider;
    KeyContainer container{"c"};
    ContainerKey key;
    EXPECT_EQ(provider.PresentPin(u"1234"), kCspNotOpen);
    EXPECT_EQ(provider.OpenContainer("c", container), kCspNotOpen);
    EXPECT_EQ(provider.OpenNewContainer(container), kCspNotOpen);
    EXPECT_EQ(provider.GetKey(container, AT_SIGNATURE, key), kCspNotOpen);
    EXPECT_EQ(provider.AttachCertificate(key, {}), kCspNotOpen);
    EXPECT_EQ(provider.ImportRsaKey(container, {}, "l", key), kCspNotOpen);
}

TEST_F(ProviderTest, OpenWithoutATokenReportsTheSessionResult) {
    wrap.reportSlotCount(1, 0);
    // A second provider is needed because the fixture's own is already open by now.
    TokenProvider none;
    // The result carries two facts in one value: that opening failed and, OR-ed in, the session's
    // reason for it.
    EXPECT_EQ(none.Open(), kCspOpenFailed | kSessionNoToken);
    EXPECT_FALSE(none.IsOpen());
}

TEST_F(ProviderTest, PresentPinLogsTheUserIn) {
    // SetUp has already logged in. Without this logout the wrong PIN below would not meet a
    // logged-out token.
    Logout(context);
    EXPECT_EQ(provider.PresentPin(u"000000"), CKR_PIN_INCORRECT);
    // U+0100 is the first character that doesn't fit in one byte. It is reported as bad text, not
    // as a wrong PIN from the token.
    EXPECT_EQ(provider.PresentPin(u"24681\u0100"), kCspBadText);
    EXPECT_EQ(provider.PresentPin(tokentest::U16(tokentest::kUserPin)), kCspOk);
    EXPECT_EQ(wrap.lastCall("C_Login")->value, CKU_USER);
    // The token itself answers this second login with CKR_USER_ALREADY_LOGGED_IN, and the provider
    // turns that into success, so presenting the PIN twice is harmless to a caller.
    EXPECT_EQ(provider.PresentPin(tokentest::U16(tokentest::kUserPin)), kCspOk) << "already logged in";
    EXPECT_EQ(wrap.lastCall("C_Login")->result, CKR_USER_ALREADY_LOGGED_IN);
    // PKCS #11 shares the login state among all sessions an application has with a token, so the
    // fixture's session can show a login made through the provider.
    CK_SESSION_INFO info{};
    ASSERT_EQ(f()->C_GetSessionInfo(context.session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS) << "the login is the application's";
}

TEST_F(ProviderTest, ContainersAreFoundByName) {
    PutKey(0, "Alpha");
    KeyContainer container;
    EXPECT_EQ(provider.OpenContainer("Alpha", container), kCspOk);
    EXPECT_EQ(container.name, "Alpha");
    EXPECT_EQ(provider.OpenContainer("alpha", container), kCspNoSuchContainer) << "names are bytes";
    EXPECT_EQ(provider.OpenContainer("", container), kCspNoSuchContainer);
    // The number counts calls from the moment the failure is set, so the very next search fails.
    // The token's error must come through as it is; reporting it as a missing container would hide
    // a device fault.
    wrap.fail("C_FindObjectsInit", 1, CKR_DEVICE_ERROR);
    EXPECT_EQ(provider.OpenContainer("Alpha", container), CKR_DEVICE_ERROR);
}

TEST_F(ProviderTest, NewContainersHaveBracedRandomUuidNames) {
    // The fixed 4 is the UUID version for random ones, and 8, 9, A or B is the variant digit. The
    // hex must be upper case and the braces are part of the name.
    const std::regex uuid(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})");
    KeyContainer a;
    KeyContainer b;
    ASSERT_EQ(provider.OpenNewContainer(a), kCspOk);
    ASSERT_EQ(provider.OpenNewContainer(b), kCspOk);
    EXPECT_TRUE(std::regex_match(a.name, uuid)) << a.name;
    EXPECT_NE(a.name, b.name);
    EXPECT_EQ(AllObjects(), 0u) << "an empty container writes nothing";
}

TEST_F(ProviderTest, KeySpecFollowsDecryptAndUnwrap) {
    // Either right alone is enough for AT_KEYEXCHANGE; only a key with neither counts as
    // AT_SIGNATURE.
    const struct {
        bool decrypt;
        bool unwrap;
        KeySpec spec;
    } cases[] = {
        {true, false, AT_KEYEXCHANGE},
        {false, true, AT_KEYEXCHANGE},
        {true, true, AT_KEYEXCHANGE},
        {false, false, AT_SIGNATURE},
    };
    // One number picks both the pool key and the container name, spec0 to spec3, so no case finds
    // a key left by an earlier one.
    int pool = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "decrypt " << c.decrypt << ", unwrap " << c.unwrap);
        const std::string name = "spec" + std::to_string(pool);
        PutKey(pool++, name, c.decrypt, c.unwrap);
        KeyContainer container;
        ASSERT_EQ(provider.OpenContainer(name, container), kCspOk);
        ContainerKey key;
        EXPECT_EQ(provider.GetKey(container, c.spec, key), kCspOk);
        EXPECT_EQ(key.spec, c.spec);
        EXPECT_NE(key.publicKey, 0u);
        // The other spec must fail too: a key answers to exactly one of them.
        EXPECT_EQ(provider.GetKey(container, c.spec == AT_KEYEXCHANGE ? AT_SIGNATURE : AT_KEYEXCHANGE, key),
                  kCspNoKeyOfSpec);
    }
}

TEST_F(ProviderTest, KeysAreInvisibleWithoutTheLogin) {
    PutKey(0, "Alpha");
    // Private key objects are hidden from searches until the user logs in, while the public key
    // stays visible. The container is therefore still found, but it has no usable key, and the
    // result is the same as for a key that doesn't exist.
    Logout(context);
    KeyContainer container;
    ASSERT_EQ(provider.OpenContainer("Alpha", container), kCspOk) << "its public key is seen";
    ContainerKey key;
    EXPECT_EQ(provider.GetKey(container, AT_KEYEXCHANGE, key), kCspNoKeyOfSpec);
}

TEST_F(ProviderTest, AttachCertificateStoresItWithTheKey) {
    PutKey(0, "Alpha");
    testpki::KeyPtr pool0 = testpki::PoolRsaKey(0);
    testpki::CertOptions options;
    // The country uses another string type than the default, so the stored subject matches only if
    // the name's encoding is kept as the certificate has it.
    options.subject = {{"CN", "Holder"}, {"C", "VN", V_ASN1_PRINTABLESTRING}};
    options.issuer = {{"CN", "Some CA"}};
    options.signer = testpki::PoolRsaKey(7).get();
    options.serial = 0x1234567;
    testpki::CertPtr cert = testpki::MakeCertificate(pool0.get(), options);
    const Bytes der = testpki::Der(cert.get());

    KeyContainer container;
    ContainerKey key;
    ASSERT_EQ(provider.OpenContainer("Alpha", container), kCspOk);
    ASSERT_EQ(provider.GetKey(container, AT_KEYEXCHANGE, key), kCspOk);
    ASSERT_EQ(provider.AttachCertificate(key, der), kCspOk);

    const auto certs = Certificates("Alpha");
    ASSERT_EQ(certs.size(), 1u);
    const CK_OBJECT_HANDLE h = certs[0];
    EXPECT_EQ(Read(h, CKA_VALUE), der);
    EXPECT_EQ(Read(h, CKA_SUBJECT), testpki::DerName(options.subject));
    EXPECT_EQ(Read(h, CKA_ISSUER), testpki::DerName(options.issuer));
    // The serial is stored as a whole DER INTEGER, not as the bare number: tag 02, length 04, then
    // 0x1234567 padded to 01 23 45 67.
    EXPECT_EQ(Read(h, CKA_SERIAL_NUMBER), (Bytes{0x02, 0x04, 0x01, 0x23, 0x45, 0x67}));
    // The SHA-1 of the modulus is the ID that links the certificate to its key pair; imported keys
    // get theirs the same way.
    EXPECT_EQ(Read(h, CKA_ID), testpki::Sha1(testpki::Modulus(pool0.get())));
    EXPECT_EQ(Read(h, CKA_LABEL), (Bytes{'k', 'e', 'y', ' ', 'A', 'l', 'p', 'h', 'a'}));
    EXPECT_EQ(Read(h, CKA_TOKEN), Bytes{CK_TRUE});
    CK_CERTIFICATE_TYPE type = 0;
    // The type is a CK_ULONG in the host's byte order and size, so the length is checked before
    // the bytes are copied into one.
    const Bytes typeBytes = Read(h, CKA_CERTIFICATE_TYPE);
    ASSERT_EQ(typeBytes.size(), sizeof type);
    std::memcpy(&type, typeBytes.data(), sizeof type);
    EXPECT_EQ(type, CKC_X_509);
}

TEST_F(ProviderTest, AttachCertificateRefusesWhatIsNotTheKeys) {
    PutKey(0, "Alpha");
    KeyContainer container;
    ContainerKey key;
    ASSERT_EQ(provider.OpenContainer("Alpha", container), kCspOk);
    ASSERT_EQ(provider.GetKey(container, AT_KEYEXCHANGE, key), kCspOk);

    testpki::KeyPtr other = testpki::PoolRsaKey(1);
    testpki::KeyPtr ec = testpki::MakeEcKey();
    const Bytes otherDer = testpki::Der(testpki::MakeCertificate(other.get(), "Other").get());
    const Bytes ecDer = testpki::Der(testpki::MakeCertificate(ec.get(), "Curve").get());
    Bytes cut = testpki::Der(testpki::MakeCertificate(testpki::PoolRsaKey(0).get(), "Cut").get());
    // Half the bytes no longer fill the length announced in the outer DER header, so parsing must
    // fail.
    cut.resize(cut.size() / 2);
    // Same modulus, another exponent: numbers compared, not just the modulus.
    ContainerKey wrongExponent = key;
    wrongExponent.publicExponent = {0x03};
    const Bytes ownDer = testpki::Der(testpki::MakeCertificate(testpki::PoolRsaKey(0).get(), "Own").get());
    // Leading zero bytes do not change a number.
    ContainerKey padded = key;
    padded.modulus.insert(padded.modulus.begin(), 0);

    EXPECT_EQ(provider.AttachCertificate(key, otherDer), kCspKeyMismatch);
    EXPECT_EQ(provider.AttachCertificate(key, ecDer), kCspNotRsa);
    EXPECT_EQ(provider.AttachCertificate(key, cut), kCspBadCertificate);
    EXPECT_EQ(provider.AttachCertificate(wrongExponent, ownDer), kCspKeyMismatch);
    // This has to stand before the last attach, which does write a certificate. Here it shows that
    // all four refusals left the token untouched.
    EXPECT_TRUE(Objects(CKO_CERTIFICATE).empty());
    EXPECT_EQ(provider.AttachCertificate(padded, ownDer), kCspOk);
}

// A certificate replacing two (a copy left by a cut replacement): when the first old one is gone and
// the second cannot be destroyed, the new one stays, so the key never ends up with no certificate. When
// the first cannot be destroyed, nothing changes.
TEST_F(ProviderTest, AReplacementCutBetweenItsRemovalsKeepsTheNewCertificate) {
    PutKey(0, "Alpha");
    testpki::KeyPtr pool0 = testpki::PoolRsaKey(0);
    const Bytes oldDer = testpki::Der(testpki::MakeCertificate(pool0.get(), "Old").get());
    const Bytes newDer = testpki::Der(testpki::MakeCertificate(pool0.get(), "New").get());
    KeyContainer container;
    ContainerKey key;
    ASSERT_EQ(provider.OpenContainer("Alpha", container), kCspOk);
    ASSERT_EQ(provider.GetKey(container, AT_KEYEXCHANGE, key), kCspOk);
    ASSERT_EQ(provider.AttachCertificate(key, oldDer), kCspOk);
    // Compares contents rather than handles, so neither the search order nor an object's new
    // handle affects the result.
    const auto values = [&] {
        std::set<Bytes> held;
        for (const CK_OBJECT_HANDLE h : Certificates("Alpha")) {
            held.insert(Read(h, CKA_VALUE));
        }
        return held;
    };
    // A second certificate for the key, as a cut replacement leaves it.
    ASSERT_EQ(testpki::PutCertificate(f(), context.session,
                                      testpki::MakeCertificate(pool0.get(), "Copy").get(), "Alpha"),
              CKR_OK);
    ASSERT_EQ(Certificates("Alpha").size(), 2u);

    const std::set<Bytes> before = values();
    // Only the first removal fails; later calls work again, so the provider can still take back
    // whatever it wrote before the failure.
    wrap.fail("C_DestroyObject", 1, CKR_DEVICE_ERROR);
    EXPECT_NE(provider.AttachCertificate(key, newDer), kCspOk);
    EXPECT_EQ(values(), before);

    // Now one old certificate is removed and the other stays, leaving that one plus the new one.
    // Which old one survives depends on the search order, so only the count and the new
    // certificate are checked.
    wrap.fail("C_DestroyObject", 2, CKR_DEVICE_ERROR);
    EXPECT_NE(provider.AttachCertificate(key, newDer), kCspOk);
    const std::set<Bytes> left = values();
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(left.count(newDer), 1u);
}

TEST_F(ProviderTest, ImportRsaKeyMakesASignableKeyPair) {
    testpki::KeyPtr pool = testpki::PoolRsaKey(2);
    KeyContainer container;
    ASSERT_EQ(provider.OpenNewContainer(container), kCspOk);
    ContainerKey key;
    ASSERT_EQ(provider.ImportRsaKey(container, Material(pool.get()), "Imported", key), kCspOk);
    // The imported private key may decrypt, and by the rule tested above that makes it a key
    // exchange key.
    EXPECT_EQ(key.spec, AT_KEYEXCHANGE);

    const Bytes id = testpki::Sha1(testpki::Modulus(pool.get()));
    const auto privateKeys = Objects(CKO_PRIVATE_KEY);
    const auto publicKeys = Objects(CKO_PUBLIC_KEY);
    ASSERT_EQ(privateKeys.size(), 1u);
    ASSERT_EQ(publicKeys.size(), 1u);
    const CK_OBJECT_HANDLE priv = privateKeys[0];
    const CK_OBJECT_HANDLE pub = publicKeys[0];
    for (const CK_OBJECT_HANDLE h : {priv, pub}) {
        EXPECT_EQ(Read(h, CKA_ID), id);
        EXPECT_EQ(ContainerOf(h), container.name);
        EXPECT_EQ(Read(h, CKA_LABEL), (Bytes{'I', 'm', 'p', 'o', 'r', 't', 'e', 'd'}));
        EXPECT_EQ(Read(h, CKA_MODULUS), testpki::Modulus(pool.get()));
        EXPECT_EQ(Read(h, CKA_TOKEN), Bytes{CK_TRUE});
    }
    for (const CK_ATTRIBUTE_TYPE yes : {CKA_PRIVATE, CKA_SENSITIVE, CKA_SIGN, CKA_DECRYPT}) {
        EXPECT_EQ(Read(priv, yes), Bytes{CK_TRUE}) << std::hex << yes;
    }
    EXPECT_EQ(Read(priv, CKA_EXTRACTABLE), Bytes{CK_FALSE});
    CK_RV rv = CKR_OK;
    // The returned bytes don't matter here, only the code: the token must refuse to reveal a prime
    // of a sensitive key.
    testpki::ReadAttribute(f(), context.session, priv, CKA_PRIME_1, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(Read(pub, CKA_VERIFY), Bytes{CK_TRUE});
    EXPECT_EQ(Read(pub, CKA_ENCRYPT), Bytes{CK_TRUE});

    // The token signs with what it was given, and the signature verifies with the original key.
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f()->C_SignInit(context.session, &mechanism, priv), CKR_OK);
    // sizeof counts the closing zero byte as well. That is harmless as long as signing and
    // verifying use the same length.
    unsigned char data[] = "signed by the imported key";
    unsigned char signature[512];
    // Goes in as the buffer's size and comes back as the signature's length; 512 bytes are enough
    // for RSA keys up to 4096 bits.
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(f()->C_Sign(context.session, data, sizeof data, signature, &length), CKR_OK);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pool.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(md, signature, length, data, sizeof data), 1);
    EVP_MD_CTX_free(md);

    // The same key again completes nothing and writes nothing; another key finds the usage taken.
    ContainerKey again;
    // Filled beforehand, so finding it empty afterwards proves that the import resets the list
    // instead of adding to it.
    std::vector<ContainerPart> created{ContainerPart::kCertificate};
    EXPECT_EQ(provider.ImportRsaKey(container, Material(pool.get()), "Again", again, &created), kCspOk);
    EXPECT_TRUE(created.empty());
    EXPECT_EQ(again.privateKey, priv);
    EXPECT_EQ(again.publicKey, pub);
    EXPECT_EQ(AllObjects(), 2u);
    testpki::KeyPtr other = testpki::PoolRsaKey(3);
    EXPECT_EQ(provider.ImportRsaKey(container, Material(other.get()), "Other", again), kCspKeySpecTaken);
}

TEST_F(ProviderTest, ImportRsaKeyLeavesNothingBehindWhenItFails) {
    testpki::KeyPtr pool = testpki::PoolRsaKey(2);
    KeyContainer container;
    ASSERT_EQ(provider.OpenNewContainer(container), kCspOk);
    ContainerKey key;
    RsaKeyMaterial noCrt = Material(pool.get());
    // The modulus and both exponents are still there, but the import wants every CRT value and
    // refuses the key without this one.
    noCrt.coefficient.clear();
    EXPECT_EQ(provider.ImportRsaKey(container, noCrt, "x", key), kCspIncompleteKey);

    wrap.fail("C_CreateObject", 2, CKR_DEVICE_MEMORY); // the private key, after its public key
    EXPECT_EQ(provider.ImportRsaKey(container, Material(pool.get()), "x", key), CKR_DEVICE_MEMORY);
    // The public key had already been written when the private key failed, so an empty token shows
    // it was removed again.
    EXPECT_EQ(AllObjects(), 0u);

    // A token that refuses the undo as well (pulled out just then) keeps the public key alone, never a
    // private key without it; the import run again completes it in the same container.
    wrap.fail("C_CreateObject", 2, CKR_DEVICE_REMOVED);
    // The first removal after the failed creation is the undo of the public key, so this failure
    // leaves that key on the token.
    wrap.fail("C_DestroyObject", 1, CKR_DEVICE_REMOVED);
    EXPECT_EQ(provider.ImportRsaKey(container, Material(pool.get()), "x", key), CKR_DEVICE_REMOVED);
    EXPECT_EQ(Objects(CKO_PUBLIC_KEY).size(), 1u);
    EXPECT_EQ(Objects(CKO_PRIVATE_KEY).size(), 0u);
    std::vector<ContainerPart> created;
    EXPECT_EQ(provider.ImportRsaKey(container, Material(pool.get()), "x", key, &created), kCspOk);
    // Only the private key is listed: the public key left by the failed run was found and reused,
    // which also keeps the total at two objects instead of three.
    EXPECT_EQ(created, std::vector<ContainerPart>{ContainerPart::kPrivateKey});
    EXPECT_EQ(AllObjects(), 2u);
}

} // namespace
