// Key pairs made on the token (C_GenerateKeyPair) and verification with public keys (C_Verify).
#include "tests/softtoken/module_fixture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <openssl/bn.h>
#include <thread>

namespace softtoken_test {
namespace {

const ByteVector kF4 = {0x01, 0x00, 0x01};

// An empty exponent is left out of the template.
Template PublicTemplate(CK_ULONG bits, const ByteVector& exponent = kF4, bool onToken = true) {
    Template t;
    t.boolean(CKA_TOKEN, onToken).ulong(CKA_MODULUS_BITS, bits).boolean(CKA_VERIFY, true);
    if (!exponent.empty()) {
        t.bytes(CKA_PUBLIC_EXPONENT, exponent);
    }
    t.text(CKA_LABEL, "generated").text(CKA_IXA_CONTAINER_NAME, "new-container");
    return t;
}

Template PrivateTemplate(bool onToken = true) {
    Template t;
    t.boolean(CKA_TOKEN, onToken)
        .boolean(CKA_PRIVATE, true)
        .boolean(CKA_SIGN, true)
        .text(CKA_LABEL, "generated")
        .text(CKA_IXA_CONTAINER_NAME, "new-container");
    return t;
}

CK_ULONG Ulong(const ByteVector& value) {
    CK_ULONG v = 0;
    EXPECT_EQ(sizeof v, value.size());
    std::memcpy(&v, value.data(), std::min(sizeof v, value.size()));
    return v;
}

const ByteVector kTrue = {CK_TRUE};
const ByteVector kFalse = {CK_FALSE};

// Stands in for the application's callback of C_OpenSession: the first CKN_SURRENDER of a generation runs
// `onFirst` and answers with what it gives; later ones let the generation go on.
struct Surrender {
    std::function<CK_RV()> onFirst;
    int calls = 0;

    static CK_RV Notify(CK_SESSION_HANDLE, CK_NOTIFICATION event, CK_VOID_PTR application) {
        auto* self = static_cast<Surrender*>(application);
        if (event != CKN_SURRENDER || self->calls++ != 0 || !self->onFirst) {
            return CKR_OK;
        }
        return self->onFirst();
    }
};

class KeyGenTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        softtoken::NewTokenSettings tokenSettings;
        tokenSettings.publicMemory = 200000;
        tokenSettings.privateMemory = 200000;
        id = createToken(tokenSettings);
        initialize();
        session = openSession();
        ASSERT_EQ(CKR_OK, login(session, CKU_USER, kUserPin));
    }

    CK_RV generate(CK_SESSION_HANDLE s, Template pub, Template priv, CK_OBJECT_HANDLE* publicKey = nullptr,
                   CK_OBJECT_HANDLE* privateKey = nullptr,
                   CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0}) {
        CK_OBJECT_HANDLE a = CK_INVALID_HANDLE;
        CK_OBJECT_HANDLE b = CK_INVALID_HANDLE;
        return f->C_GenerateKeyPair(s, &mechanism, pub.data(), pub.size(), priv.data(), priv.size(),
                                    publicKey != nullptr ? publicKey : &a,
                                    privateKey != nullptr ? privateKey : &b);
    }

    CK_RV verify(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type, ByteVector data,
                 ByteVector signature) {
        CK_MECHANISM m{type, nullptr, 0};
        if (CK_RV rv = f->C_VerifyInit(s, &m, key); rv != CKR_OK) {
            return rv;
        }
        return f->C_Verify(s, data.data(), data.size(), signature.data(), signature.size());
    }

    // Runs a generation in a session opened with `surrender` as its callback.
    CK_RV generateSurrendering(Surrender& surrender, CK_ULONG bits) {
        CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
        EXPECT_EQ(CKR_OK, f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, &surrender,
                                           Surrender::Notify, &s));
        return generate(s, PublicTemplate(bits), PrivateTemplate());
    }

    std::string id;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

TEST_F(KeyGenTest, GeneratedPairsCarryWhatTheStandardSaysOfKeysTheTokenMade) {
    for (const CK_ULONG bits : {2048, 3072, 4096}) {
        SCOPED_TRACE(bits);
        CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
        CK_OBJECT_HANDLE priv = CK_INVALID_HANDLE;
        ASSERT_EQ(CKR_OK, generate(session, PublicTemplate(bits), PrivateTemplate(), &pub, &priv));
        const ByteVector modulus = attribute(session, pub, CKA_MODULUS);
        EXPECT_EQ(bits / 8, modulus.size());
        EXPECT_EQ(bits, Ulong(attribute(session, pub, CKA_MODULUS_BITS)));
        for (const CK_OBJECT_HANDLE key : {pub, priv}) {
            EXPECT_EQ(modulus, attribute(session, key, CKA_MODULUS));
            EXPECT_EQ(kF4, attribute(session, key, CKA_PUBLIC_EXPONENT));
            EXPECT_EQ(CKK_RSA, Ulong(attribute(session, key, CKA_KEY_TYPE)));
            EXPECT_EQ(kTrue, attribute(session, key, CKA_LOCAL));
            EXPECT_EQ(CKM_RSA_PKCS_KEY_PAIR_GEN, Ulong(attribute(session, key, CKA_KEY_GEN_MECHANISM)));
            EXPECT_EQ(ByteVector({'g', 'e', 'n', 'e', 'r', 'a', 't', 'e', 'd'}),
                      attribute(session, key, CKA_LABEL));
            EXPECT_EQ(kTrue, attribute(session, key, CKA_TOKEN));
        }
        EXPECT_EQ(CKO_PUBLIC_KEY, Ulong(attribute(session, pub, CKA_CLASS)));
        EXPECT_EQ(CKO_PRIVATE_KEY, Ulong(attribute(session, priv, CKA_CLASS)));
        EXPECT_EQ(kFalse, attribute(session, pub, CKA_PRIVATE));
        EXPECT_EQ(kTrue, attribute(session, priv, CKA_PRIVATE));
        // Sensitive and never extractable by default, and said to have been so always.
        EXPECT_EQ(kTrue, attribute(session, priv, CKA_SENSITIVE));
        EXPECT_EQ(kFalse, attribute(session, priv, CKA_EXTRACTABLE));
        EXPECT_EQ(kTrue, attribute(session, priv, CKA_ALWAYS_SENSITIVE));
        EXPECT_EQ(kTrue, attribute(session, priv, CKA_NEVER_EXTRACTABLE));
        for (const CK_ATTRIBUTE_TYPE hidden : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                               CKA_EXPONENT_2, CKA_COEFFICIENT}) {
            CK_ATTRIBUTE a{hidden, nullptr, 0};
            EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, f->C_GetAttributeValue(session, priv, &a, 1)) << hidden;
        }
    }
    // Three pairs, each key once.
    EXPECT_EQ(6u, find(session).size());
}

// With the key readable, its components can be checked against each other: the token kept every CRT part,
// and a key that was extractable at birth is not said to be never extractable.
TEST_F(KeyGenTest, AnExtractableKeyShowsConsistentComponents) {
    CK_OBJECT_HANDLE priv = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, generate(session, PublicTemplate(2048),
                               PrivateTemplate().boolean(CKA_SENSITIVE, false).boolean(CKA_EXTRACTABLE, true),
                               nullptr, &priv));
    EXPECT_EQ(kFalse, attribute(session, priv, CKA_ALWAYS_SENSITIVE));
    EXPECT_EQ(kFalse, attribute(session, priv, CKA_NEVER_EXTRACTABLE));
    auto number = [&](CK_ATTRIBUTE_TYPE type) {
        const ByteVector v = attribute(session, priv, type);
        return BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr);
    };
    BIGNUM* n = number(CKA_MODULUS);
    BIGNUM* e = number(CKA_PUBLIC_EXPONENT);
    BIGNUM* d = number(CKA_PRIVATE_EXPONENT);
    BIGNUM* p = number(CKA_PRIME_1);
    BIGNUM* q = number(CKA_PRIME_2);
    BIGNUM* dp = number(CKA_EXPONENT_1);
    BIGNUM* dq = number(CKA_EXPONENT_2);
    BIGNUM* qinv = number(CKA_COEFFICIENT);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* t = BN_new();
    BIGNUM* one = BN_new();
    BN_one(one);
    BN_mul(t, p, q, ctx);
    EXPECT_EQ(0, BN_cmp(t, n)) << "p * q != n";
    BIGNUM* p1 = BN_dup(p);
    BN_sub_word(p1, 1);
    BN_mod(t, d, p1, ctx);
    EXPECT_EQ(0, BN_cmp(t, dp)) << "d mod (p - 1) != dp";
    BIGNUM* q1 = BN_dup(q);
    BN_sub_word(q1, 1);
    BN_mod(t, d, q1, ctx);
    EXPECT_EQ(0, BN_cmp(t, dq)) << "d mod (q - 1) != dq";
    BN_mod_mul(t, qinv, q, p, ctx);
    EXPECT_EQ(0, BN_cmp(t, one)) << "qinv * q != 1 mod p";
    BN_mod_mul(t, e, dp, p1, ctx);
    EXPECT_EQ(0, BN_cmp(t, one)) << "e * dp != 1 mod (p - 1)";
    for (BIGNUM* b : {n, e, d, p, q, dp, dq, qinv, t, one, p1, q1}) {
        BN_clear_free(b);
    }
    BN_CTX_free(ctx);
}

TEST_F(KeyGenTest, RequestsAreCheckedBeforeAnyKeyIsMade) {
    struct Case {
        const char* what;
        Template pub;
        Template priv;
        CK_MECHANISM mechanism;
        CK_RV expected;
    };
    const CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BYTE param = 0;
    Template noBits;
    noBits.boolean(CKA_TOKEN, true).bytes(CKA_PUBLIC_EXPONENT, kF4);
    Template shortBits;
    shortBits.boolean(CKA_TOKEN, true).add(CKA_MODULUS_BITS, "\x08", 1);
    Case cases[] = {
        {"1024 bits", PublicTemplate(1024), PrivateTemplate(), gen, CKR_KEY_SIZE_RANGE},
        {"2047 bits", PublicTemplate(2047), PrivateTemplate(), gen, CKR_KEY_SIZE_RANGE},
        {"8192 bits", PublicTemplate(8192), PrivateTemplate(), gen, CKR_KEY_SIZE_RANGE},
        {"no size", noBits, PrivateTemplate(), gen, CKR_TEMPLATE_INCOMPLETE},
        {"size of the wrong length", shortBits, PrivateTemplate(), gen, CKR_ATTRIBUTE_VALUE_INVALID},
        {"exponent 3", PublicTemplate(2048, {0x03}), PrivateTemplate(), gen, CKR_ATTRIBUTE_VALUE_INVALID},
        {"exponent 2^16 + 3", PublicTemplate(2048, {0x01, 0x00, 0x03}), PrivateTemplate(), gen,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"empty exponent", PublicTemplate(2048, {}).add(CKA_PUBLIC_EXPONENT, "", 0), PrivateTemplate(), gen,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"other mechanism",
         PublicTemplate(2048),
         PrivateTemplate(),
         {CKM_RSA_X9_31_KEY_PAIR_GEN, nullptr, 0},
         CKR_MECHANISM_INVALID},
        {"signature mechanism",
         PublicTemplate(2048),
         PrivateTemplate(),
         {CKM_RSA_PKCS, nullptr, 0},
         CKR_MECHANISM_INVALID},
        {"mechanism parameter",
         PublicTemplate(2048),
         PrivateTemplate(),
         {CKM_RSA_PKCS_KEY_PAIR_GEN, &param, 1},
         CKR_MECHANISM_PARAM_INVALID},
        {"public template names another class", PublicTemplate(2048).ulong(CKA_CLASS, CKO_PRIVATE_KEY),
         PrivateTemplate(), gen, CKR_TEMPLATE_INCONSISTENT},
        {"private template names another key type", PublicTemplate(2048),
         PrivateTemplate().ulong(CKA_KEY_TYPE, CKK_EC), gen, CKR_TEMPLATE_INCONSISTENT},
        {"modulus given", PublicTemplate(2048).bytes(CKA_MODULUS, TestKey().modulus), PrivateTemplate(), gen,
         CKR_ATTRIBUTE_READ_ONLY},
        {"private exponent given", PublicTemplate(2048),
         PrivateTemplate().bytes(CKA_PRIVATE_EXPONENT, TestKey().privateExponent), gen,
         CKR_ATTRIBUTE_READ_ONLY},
        {"local given", PublicTemplate(2048), PrivateTemplate().boolean(CKA_LOCAL, true), gen,
         CKR_ATTRIBUTE_READ_ONLY},
        {"always sensitive given", PublicTemplate(2048),
         PrivateTemplate().boolean(CKA_ALWAYS_SENSITIVE, true), gen, CKR_ATTRIBUTE_READ_ONLY},
        {"size in the private template", PublicTemplate(2048),
         PrivateTemplate().ulong(CKA_MODULUS_BITS, 2048), gen, CKR_ATTRIBUTE_TYPE_INVALID},
        {"private key that is not private", PublicTemplate(2048),
         PrivateTemplate().boolean(CKA_PRIVATE, false), gen, CKR_TEMPLATE_INCONSISTENT},
        {"attribute twice", PublicTemplate(2048).text(CKA_LABEL, "again"), PrivateTemplate(), gen,
         CKR_TEMPLATE_INCONSISTENT},
    };
    for (Case& c : cases) {
        EXPECT_EQ(c.expected, generate(session, c.pub, c.priv, nullptr, nullptr, c.mechanism)) << c.what;
    }
    EXPECT_TRUE(find(session).empty());
}

TEST_F(KeyGenTest, SessionAndLoginRulesAreThoseOfCreation) {
    const CK_SESSION_HANDLE ro = openSession(0, false);
    EXPECT_EQ(CKR_SESSION_READ_ONLY, generate(ro, PublicTemplate(2048), PrivateTemplate()));
    ASSERT_EQ(CKR_OK, f->C_Logout(session));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, generate(session, PublicTemplate(2048), PrivateTemplate()));
    EXPECT_TRUE(find(session).empty());

    // Session objects are the session's own, read-only session or not, and end with it.
    ASSERT_EQ(CKR_OK, login(session, CKU_USER, kUserPin));
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
    // The exponent is optional; without it the token takes 65537.
    ASSERT_EQ(CKR_OK, generate(ro, PublicTemplate(2048, {}, false), PrivateTemplate(false), &pub));
    EXPECT_EQ(kF4, attribute(ro, pub, CKA_PUBLIC_EXPONENT));
    EXPECT_EQ(kFalse, attribute(ro, pub, CKA_TOKEN));
    EXPECT_EQ(2u, find(session).size());
    EXPECT_EQ(200000u, tokenInfo().ulFreePrivateMemory);
    ASSERT_EQ(CKR_OK, f->C_CloseSession(ro));
    EXPECT_TRUE(find(session).empty());
}

TEST_F(KeyGenTest, PairOutlivesTheModuleAndItsIdCanBeSetLater) {
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE priv = CK_INVALID_HANDLE;
    // 65537 with a leading zero byte is 65537 all the same.
    ASSERT_EQ(CKR_OK, generate(session, PublicTemplate(2048, {0x00, 0x01, 0x00, 0x01}), PrivateTemplate(),
                               &pub, &priv));
    // The provider names both keys by their modulus once it knows it.
    const ByteVector modulus = attribute(session, pub, CKA_MODULUS);
    Template id = Template().bytes(CKA_ID, ByteVector(modulus.begin(), modulus.begin() + 20));
    ASSERT_EQ(CKR_OK, f->C_SetAttributeValue(session, pub, id.data(), id.size()));
    ASSERT_EQ(CKR_OK, f->C_SetAttributeValue(session, priv, id.data(), id.size()));

    finalize();
    initialize();
    session = openSession();
    const Template byId = Template().bytes(CKA_ID, ByteVector(modulus.begin(), modulus.begin() + 20));
    const std::vector<CK_OBJECT_HANDLE> publicOnly = find(session, byId);
    ASSERT_EQ(1u, publicOnly.size());
    EXPECT_EQ(CKO_PUBLIC_KEY, Ulong(attribute(session, publicOnly[0], CKA_CLASS)));
    ASSERT_EQ(CKR_OK, login(session, CKU_USER, kUserPin));
    const std::vector<CK_OBJECT_HANDLE> keys = find(session, byId);
    ASSERT_EQ(2u, keys.size());
    const std::vector<CK_OBJECT_HANDLE> privates =
        find(session, Template().ulong(CKA_CLASS, CKO_PRIVATE_KEY));
    ASSERT_EQ(1u, privates.size());
    EXPECT_EQ(modulus, attribute(session, privates[0], CKA_MODULUS));
    EXPECT_EQ(kTrue, attribute(session, privates[0], CKA_NEVER_EXTRACTABLE));
    const ByteVector data = {'s', 't', 'o', 'r', 'e', 'd'};
    EXPECT_EQ(CKR_OK, verify(session, publicOnly[0], CKM_SHA256_RSA_PKCS, data,
                             sign(session, privates[0], CKM_SHA256_RSA_PKCS, data)));
}

TEST_F(KeyGenTest, GeneratedKeySignsAndItsPublicKeyVerifies) {
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE priv = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, generate(session, PublicTemplate(2048), PrivateTemplate(), &pub, &priv));
    // CKM_RSA_PKCS signs what it is given: here a SHA-256 DigestInfo, as callers build it.
    ByteVector digestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    digestInfo.resize(digestInfo.size() + 32, 0x5a);
    const ByteVector message = {'a', ' ', 'r', 'e', 'q', 'u', 'e', 's', 't'};
    for (const auto& [mechanism, data] :
         {std::pair{CKM_RSA_PKCS, digestInfo}, std::pair{CKM_SHA256_RSA_PKCS, message}}) {
        SCOPED_TRACE(mechanism);
        const ByteVector signature = sign(session, priv, mechanism, data);
        ASSERT_EQ(256u, signature.size());
        EXPECT_EQ(CKR_OK, verify(session, pub, mechanism, data, signature));

        ByteVector changedData = data;
        changedData[changedData.size() / 2] ^= 0x01;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(session, pub, mechanism, changedData, signature));
        ByteVector changedSignature = signature;
        changedSignature[100] ^= 0x80;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(session, pub, mechanism, data, changedSignature));
        EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE,
                  verify(session, pub, mechanism, data, ByteVector(signature.begin(), signature.end() - 1)));
        // Every answer ended the operation.
        CK_BYTE none = 0;
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_Verify(session, &none, 1, &none, 1));

        // In parts, as C_SignUpdate takes them.
        CK_MECHANISM m{mechanism, nullptr, 0};
        ASSERT_EQ(CKR_OK, f->C_VerifyInit(session, &m, pub));
        ByteVector head(data.begin(), data.begin() + 4);
        ByteVector tail(data.begin() + 4, data.end());
        ASSERT_EQ(CKR_OK, f->C_VerifyUpdate(session, head.data(), head.size()));
        ASSERT_EQ(CKR_OK, f->C_VerifyUpdate(session, tail.data(), tail.size()));
        EXPECT_EQ(CKR_OPERATION_ACTIVE,
                  f->C_Verify(session, head.data(), head.size(), const_cast<CK_BYTE*>(signature.data()),
                              signature.size()));
        ByteVector copy = signature;
        EXPECT_EQ(CKR_OK, f->C_VerifyFinal(session, copy.data(), copy.size()));
    }
}

// The verification is checked against signatures from elsewhere: those of the imported test key, which
// OpenSSL accepts.
TEST_F(KeyGenTest, VerifyInitChecksKeyAndMechanism) {
    CK_OBJECT_HANDLE priv = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE noVerify = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, create(session, PrivateKeyTemplate("key", "c1"), &priv));
    ASSERT_EQ(CKR_OK, create(session, PublicKeyTemplate("pub", "c1"), &pub));
    ASSERT_EQ(CKR_OK, create(session, PublicKeyTemplate("pub", "c1").boolean(CKA_VERIFY, false), &noVerify));
    const ByteVector data = {'x'};
    const ByteVector signature = sign(session, priv, CKM_SHA256_RSA_PKCS, data);
    ASSERT_TRUE(VerifySignature(data, signature, true));
    EXPECT_EQ(CKR_OK, verify(session, pub, CKM_SHA256_RSA_PKCS, data, signature));
    EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(session, pub, CKM_RSA_PKCS, data, signature));

    CK_BYTE param = 0;
    struct Case {
        const char* what;
        CK_MECHANISM mechanism;
        CK_OBJECT_HANDLE key;
        CK_RV expected;
    };
    const Case cases[] = {
        {"private key", {CKM_RSA_PKCS, nullptr, 0}, priv, CKR_KEY_TYPE_INCONSISTENT},
        {"key that may not verify", {CKM_RSA_PKCS, nullptr, 0}, noVerify, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"no such key", {CKM_RSA_PKCS, nullptr, 0}, 12345, CKR_KEY_HANDLE_INVALID},
        {"key generation mechanism", {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0}, pub, CKR_MECHANISM_INVALID},
        {"mechanism the token lacks", {CKM_RSA_PKCS_PSS, nullptr, 0}, pub, CKR_MECHANISM_INVALID},
        {"mechanism parameter", {CKM_RSA_PKCS, &param, 1}, pub, CKR_MECHANISM_PARAM_INVALID},
    };
    for (const Case& c : cases) {
        CK_MECHANISM m = c.mechanism;
        EXPECT_EQ(c.expected, f->C_VerifyInit(session, &m, c.key)) << c.what;
    }
    CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, f->C_VerifyInit(session, &raw, pub));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, f->C_VerifyInit(session, &raw, pub));
    // More than one PKCS #1 block holds.
    ByteVector tooLong(128 - 10);
    ByteVector sig = signature;
    EXPECT_EQ(CKR_DATA_LEN_RANGE,
              f->C_Verify(session, tooLong.data(), tooLong.size(), sig.data(), sig.size()));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f->C_Verify(session, tooLong.data(), 1, sig.data(), sig.size()));
}

// A generation lets go of the module while it searches for primes. The application's surrender callback
// marks that moment: another thread's calls must get through while the generation waits in it.
TEST_F(KeyGenTest, OtherSessionsAreServedWhileAKeyIsMade) {
    std::promise<void> generating;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Surrender surrender;
    surrender.onFirst = [&] {
        generating.set_value();
        released.wait();
        return CKR_OK;
    };
    const CK_SESSION_HANDLE other = openSession();
    std::future<CK_RV> generation =
        std::async(std::launch::async, [&] { return generateSurrendering(surrender, 4096); });
    generating.get_future().wait();

    std::future<bool> served = std::async(std::launch::async, [&] {
        CK_TOKEN_INFO info{};
        const bool ok =
            f->C_GetTokenInfo(0, &info) == CKR_OK && f->C_FindObjectsInit(other, nullptr, 0) == CKR_OK;
        CK_OBJECT_HANDLE found[4];
        CK_ULONG n = 0;
        return ok && f->C_FindObjects(other, found, 4, &n) == CKR_OK && n == 0 &&
               f->C_FindObjectsFinal(other) == CKR_OK;
    });
    // Only so that a module that holds its lock fails here instead of hanging the suite.
    const bool answered = served.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(answered) << "another session waited for the key generation";
    EXPECT_TRUE(served.get());
    EXPECT_EQ(CKR_OK, generation.get());
    EXPECT_EQ(2u, find(other).size());
}

// What happens while the key is made is seen when the pair is to be stored: no pair, and no half of one.
TEST_F(KeyGenTest, AGenerationEndsWithoutObjectsWhenItsTokenOrLoginGoes) {
    struct Case {
        const char* what;
        std::function<CK_RV()> meanwhile;
        std::vector<CK_RV> accepted;
    };
    const Case cases[] = {
        {"cancelled by the application", [] { return CKR_CANCEL; }, {CKR_FUNCTION_CANCELED}},
        {"token unplugged",
         [&] {
             softtoken::UnplugToken(directory(), id);
             return CKR_OK;
         },
         {CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID, CKR_TOKEN_NOT_PRESENT}},
        {"user logged out",
         [&] {
             EXPECT_EQ(CKR_OK, f->C_Logout(session));
             return CKR_OK;
         },
         {CKR_USER_NOT_LOGGED_IN}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Surrender surrender;
        surrender.onFirst = c.meanwhile;
        const CK_RV rv = generateSurrendering(surrender, 2048);
        EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), rv), c.accepted.end()) << std::hex << rv;
        EXPECT_GT(surrender.calls, 0);

        // Back as it was: plugged, logged in, and still without objects.
        finalize();
        if (softtoken::ListTokens(directory()).front().plugged == false) {
            softtoken::PlugToken(directory(), id, 0);
        }
        initialize();
        session = openSession();
        ASSERT_EQ(CKR_OK, login(session, CKU_USER, kUserPin));
        EXPECT_TRUE(find(session).empty());
    }
}

} // namespace
} // namespace softtoken_test
