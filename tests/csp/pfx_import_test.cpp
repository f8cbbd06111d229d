// The PFX import: files made here with OpenSSL (its API and the openssl command), imported onto the
// software token, with failures from the fault wrapper; and the real clients using the imported key.
#include "csp/pfx_import.h"
#include "tests/csp/csp_fixture.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <regex>
#include <sys/stat.h>

namespace {

using namespace csptest;

const std::u16string kPin = tokentest::U16(tokentest::kUserPin);
const std::string kPassword = "pfx-Pass";

std::string PemKey(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

std::u16string Utf16(std::string_view utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char c = utf8[i];
        if (c < 0x80) {
            out += c;
            i += 1;
        } else if (c < 0xE0) {
            out += static_cast<char16_t>(((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F));
            i += 2;
        } else {
            out += static_cast<char16_t>(((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) |
                                         (utf8[i + 2] & 0x3F));
            i += 3;
        }
    }
    return out;
}

// Back to UTF-8 (the test's texts stay in the BMP).
std::string Utf8(std::u16string_view text) {
    std::string out;
    for (const char16_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// ---- Files with chosen iteration counts ----
//
// Built part by part: the counts go straight into the parameters, and what they would decrypt is
// random bytes, so making a file derives nothing however large its counts are.

using Asn1IntegerPtr = OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;

// A count in decimal, so that counts beyond 64 bits and negative ones can be written too.
Asn1IntegerPtr Integer(const std::string& decimal) {
    BIGNUM* bn = nullptr;
    EXPECT_GT(BN_dec2bn(&bn, decimal.c_str()), 0);
    Asn1IntegerPtr value(BN_to_ASN1_INTEGER(bn, nullptr));
    BN_free(bn);
    return value;
}

const std::string k2To31 = "2147483648";

// How an encrypted part or key names its derivation.
enum class Scheme { kPkcs12Pbe, kPbkdf2, kScrypt, kPbes2WithoutParameters, kNoParameters };

void SetParameters(X509_ALGOR* algorithm, int nid, const void* parameters, const ASN1_ITEM* item) {
    ASN1_STRING* packed = ASN1_item_pack(const_cast<void*>(parameters), item, nullptr);
    ASSERT_NE(packed, nullptr);
    X509_ALGOR_set0(algorithm, OBJ_nid2obj(nid), V_ASN1_SEQUENCE, packed);
}

// Fills `algorithm` with the scheme and the count (for scrypt, N; r and p are 1).
void SetPbe(X509_ALGOR* algorithm, Scheme scheme, const std::string& count) {
    const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    switch (scheme) {
    case Scheme::kPkcs12Pbe: {
        PBEPARAM* pbe = PBEPARAM_new();
        ASN1_OCTET_STRING_set(pbe->salt, salt, sizeof salt);
        ASN1_INTEGER_free(pbe->iter);
        pbe->iter = Integer(count).release();
        SetParameters(algorithm, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, pbe, ASN1_ITEM_rptr(PBEPARAM));
        PBEPARAM_free(pbe);
        return;
    }
    case Scheme::kPbkdf2:
    case Scheme::kScrypt: {
        PBE2PARAM* pbe2 = PBE2PARAM_new();
        if (scheme == Scheme::kPbkdf2) {
            PBKDF2PARAM* kdf = PBKDF2PARAM_new();
            ASN1_OCTET_STRING* saltString = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(saltString, salt, sizeof salt);
            ASN1_TYPE_set(kdf->salt, V_ASN1_OCTET_STRING, saltString);
            ASN1_INTEGER_free(kdf->iter);
            kdf->iter = Integer(count).release();
            SetParameters(pbe2->keyfunc, NID_id_pbkdf2, kdf, ASN1_ITEM_rptr(PBKDF2PARAM));
            PBKDF2PARAM_free(kdf);
        } else {
            SCRYPT_PARAMS* kdf = SCRYPT_PARAMS_new();
            ASN1_OCTET_STRING_set(kdf->salt, salt, sizeof salt);
            ASN1_INTEGER_free(kdf->costParameter);
            kdf->costParameter = Integer(count).release();
            ASN1_INTEGER_set(kdf->blockSize, 1);
            ASN1_INTEGER_set(kdf->parallelizationParameter, 1);
            SetParameters(pbe2->keyfunc, NID_id_scrypt, kdf, ASN1_ITEM_rptr(SCRYPT_PARAMS));
            SCRYPT_PARAMS_free(kdf);
        }
        ASN1_OCTET_STRING* iv = ASN1_OCTET_STRING_new();
        const unsigned char zeros[16] = {};
        ASN1_OCTET_STRING_set(iv, zeros, sizeof zeros);
        X509_ALGOR_set0(pbe2->encryption, OBJ_nid2obj(NID_aes_256_cbc), V_ASN1_OCTET_STRING, iv);
        SetParameters(algorithm, NID_pbes2, pbe2, ASN1_ITEM_rptr(PBE2PARAM));
        PBE2PARAM_free(pbe2);
        return;
    }
    case Scheme::kPbes2WithoutParameters:
        X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_pbes2), V_ASN1_UNDEF, nullptr);
        return;
    case Scheme::kNoParameters:
        X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_pbe_WithSHA1And3_Key_TripleDES_CBC), V_ASN1_UNDEF,
                        nullptr);
        return;
    }
}

void SetRandom(ASN1_OCTET_STRING* target) {
    unsigned char bytes[64];
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    ASN1_OCTET_STRING_set(target, bytes, sizeof bytes);
}

// An encrypted private key bag whose encryption names the count.
PKCS12_SAFEBAG* ShroudedKey(Scheme scheme, const std::string& count) {
    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* algorithm = nullptr;
    ASN1_OCTET_STRING* digest = nullptr;
    X509_SIG_getm(sig, &algorithm, &digest);
    SetPbe(algorithm, scheme, count);
    SetRandom(digest);
    return PKCS12_SAFEBAG_create0_pkcs8(sig);
}

// A plain part holding the bags.
PKCS7* PlainPart(std::vector<PKCS12_SAFEBAG*> bags) {
    STACK_OF(PKCS12_SAFEBAG)* stack = sk_PKCS12_SAFEBAG_new_null();
    for (PKCS12_SAFEBAG* bag : bags) {
        sk_PKCS12_SAFEBAG_push(stack, bag);
    }
    PKCS7* part = PKCS12_pack_p7data(stack);
    sk_PKCS12_SAFEBAG_pop_free(stack, PKCS12_SAFEBAG_free);
    return part;
}

// An encrypted part whose encryption names the count.
PKCS7* EncryptedPart(Scheme scheme, const std::string& count) {
    PKCS7* part = PKCS7_new();
    PKCS7_set_type(part, NID_pkcs7_encrypted);
    PKCS7_ENC_CONTENT* content = part->d.encrypted->enc_data;
    SetPbe(content->algorithm, scheme, count);
    content->enc_data = ASN1_OCTET_STRING_new();
    SetRandom(content->enc_data);
    return part;
}

// The parts as a file; with `macCount` non-empty, a MAC of that count (and a digest nobody computed).
Bytes HostilePfx(std::vector<PKCS7*> parts, const std::string& macCount) {
    STACK_OF(PKCS7)* stack = sk_PKCS7_new_null();
    for (PKCS7* part : parts) {
        sk_PKCS7_push(stack, part);
    }
    const Pkcs12Ptr p12(PKCS12_add_safes(stack, 0));
    sk_PKCS7_pop_free(stack, PKCS7_free);
    EXPECT_TRUE(p12);
    if (!macCount.empty()) {
        const unsigned char salt[8] = {8, 7, 6, 5, 4, 3, 2, 1};
        EXPECT_EQ(PKCS12_setup_mac(p12.get(), 2, const_cast<unsigned char*>(salt), sizeof salt, EVP_sha256()),
                  1);
        const ASN1_INTEGER* iterations = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12.get());
        EXPECT_NE(iterations, nullptr);
        // The MAC's own INTEGER, rewritten in place: setting the count through the API would compute it.
        BIGNUM* bn = nullptr;
        BN_dec2bn(&bn, macCount.c_str());
        BN_to_ASN1_INTEGER(bn, const_cast<ASN1_INTEGER*>(iterations));
        BN_free(bn);
    }
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(p12.get(), &der);
    EXPECT_GT(length, 0);
    Bytes out(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return out;
}

// A real file, MAC and encrypted part made with the password at a small count, whose part holds an
// encrypted key of the given count: that count shows only once the part is open.
Bytes KeyHiddenInEncryptedPart(const std::string& password, const std::string& keyCount) {
    STACK_OF(PKCS12_SAFEBAG)* bags = sk_PKCS12_SAFEBAG_new_null();
    sk_PKCS12_SAFEBAG_push(bags, ShroudedKey(Scheme::kPbkdf2, keyCount));
    PKCS7* part = PKCS12_pack_p7encdata(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, password.c_str(), -1, nullptr,
                                        0, 2048, bags);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    STACK_OF(PKCS7)* stack = sk_PKCS7_new_null();
    sk_PKCS7_push(stack, part);
    const Pkcs12Ptr p12(PKCS12_add_safes(stack, 0));
    sk_PKCS7_pop_free(stack, PKCS7_free);
    EXPECT_EQ(PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, 2048, nullptr), 1);
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(p12.get(), &der);
    Bytes out(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return out;
}

// Every count a file names is weighed before the work it asks for: a count of 2^31 would keep the
// derivation busy for many minutes, so a test that ever fails this way runs into ctest's timeout.
TEST(PfxIterationsTest, CountsAboveTheLimitsAreRefusedBeforeAnyDerivation) {
    const std::string max = std::to_string(kPfxMaxIterations);
    const std::string aboveMax = std::to_string(kPfxMaxIterations + 1);
    const struct Case {
        const char* what;
        std::function<Bytes()> file;
        std::uint32_t code;
    } cases[] = {
        {"a MAC of 2^31", [&] { return HostilePfx({PlainPart({})}, k2To31); }, kPfxIterationsTooHigh},
        {"an encrypted part of 2^31 (PKCS#12 PBE)",
         [&] { return HostilePfx({EncryptedPart(Scheme::kPkcs12Pbe, k2To31)}, "2048"); },
         kPfxIterationsTooHigh},
        {"an encrypted part of 2^31 (PBKDF2)",
         [&] { return HostilePfx({EncryptedPart(Scheme::kPbkdf2, k2To31)}, "2048"); }, kPfxIterationsTooHigh},
        {"an encrypted key of 2^31 (PKCS#12 PBE)",
         [&] { return HostilePfx({PlainPart({ShroudedKey(Scheme::kPkcs12Pbe, k2To31)})}, "2048"); },
         kPfxIterationsTooHigh},
        {"an encrypted key of 2^31 (PBKDF2), with no MAC",
         [&] { return HostilePfx({PlainPart({ShroudedKey(Scheme::kPbkdf2, k2To31)})}, ""); },
         kPfxIterationsTooHigh},
        {"scrypt with N = 2^31",
         [&] { return HostilePfx({PlainPart({ShroudedKey(Scheme::kScrypt, k2To31)})}, "2048"); },
         kPfxIterationsTooHigh},
        {"a count beyond 64 bits",
         [&] {
             return HostilePfx({PlainPart({ShroudedKey(Scheme::kPbkdf2, "1180591620717411303424")})}, "2048");
         },
         kPfxIterationsTooHigh},
        {"a MAC one above the limit", [&] { return HostilePfx({PlainPart({})}, aboveMax); },
         kPfxIterationsTooHigh},
        {"each count within the limit, their sum one above",
         [&] {
             return HostilePfx(
                 {EncryptedPart(Scheme::kPbkdf2, max),
                  PlainPart({ShroudedKey(Scheme::kPkcs12Pbe, max), ShroudedKey(Scheme::kPbkdf2, "1")})},
                 max);
         },
         kPfxIterationsTooHigh},
        {"an encrypted key of 2^31 inside an encrypted part",
         [&] { return KeyHiddenInEncryptedPart(kPassword, k2To31); }, kPfxIterationsTooHigh},
        // Parameters that do not decode are the file's fault, and nothing is derived from them.
        {"PBES2 without parameters",
         [&] { return HostilePfx({EncryptedPart(Scheme::kPbes2WithoutParameters, "1")}, "2048"); },
         kPfxUnreadable},
        {"a PKCS#12 PBE key without parameters",
         [&] { return HostilePfx({PlainPart({ShroudedKey(Scheme::kNoParameters, "1")})}, "2048"); },
         kPfxUnreadable},
        // At both limits exactly the file is opened: its MAC is derived and, never computed, refused.
        {"every count and their sum at the limits",
         [&] {
             return HostilePfx(
                 {EncryptedPart(Scheme::kPbkdf2, max), PlainPart({ShroudedKey(Scheme::kPbkdf2, max)})}, max);
         },
         kPfxWrongPassword},
        {"a negative count",
         [&] { return HostilePfx({PlainPart({ShroudedKey(Scheme::kPbkdf2, "-5")})}, "-5"); },
         kPfxWrongPassword},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes data = c.file();
        ASSERT_FALSE(data.empty());
        PfxContents contents;
        const char* step = "";
        EXPECT_EQ(ReadPfx(data, Utf16(kPassword), contents, step), c.code);
        if (c.code == kPfxIterationsTooHigh) {
            EXPECT_STREQ(step, "open the PFX contents: a key derivation asks for too many iterations");
        }
        EXPECT_TRUE(contents.key.modulus.empty());
    }
}

BigNumPtr Number(unsigned long value) {
    BigNumPtr bn(BN_new());
    BN_set_word(bn.get(), value);
    return bn;
}

BigNumPtr OddNumberOfBits(int bits) {
    BigNumPtr bn(BN_new());
    BN_rand(bn.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    return bn;
}

class PfxImportTest : public CspTest {
protected:
    void SetUp() override {
        CspTest::SetUp();
        key = testpki::PoolRsaKey(0);
        caKey = testpki::PoolRsaKey(3);
        testpki::CertOptions ca;
        ca.subject = {{"CN", "Issuing CA"}, {"O", "Test"}};
        ca.ca = true;
        caCert = testpki::MakeCertificate(caKey.get(), ca);
        testpki::CertOptions leafOptions;
        leafOptions.subject = {{"CN", "Nguyễn Văn A"}, {"O", "Test"}};
        leafOptions.issuer = ca.subject;
        leafOptions.signer = caKey.get();
        leafOptions.serial = 77;
        leaf = testpki::MakeCertificate(key.get(), leafOptions);
    }

    // The same key and certificate written by the openssl command with extra export options.
    std::string CommandPfx(const std::string& name, const std::string& options) {
        testpki::WriteFile(File("key.pem"), PemKey(key.get()));
        testpki::WriteFile(File("cert.pem"), testpki::Pem(leaf.get()));
        std::string output;
        EXPECT_EQ(testpki::Run("openssl pkcs12 -export " + options + " -inkey " + File("key.pem") + " -in " +
                                   File("cert.pem") + " -passout pass:" + kPassword + " -out " + File(name),
                               &output),
                  0)
            << output;
        return File(name);
    }

    std::string ApiPfx(const std::string& name, const testpki::Bytes& data) {
        testpki::WriteFile(File(name), data);
        return File(name);
    }

    // The certificate, public key and private key on the token; each object once, in one container.
    void ExpectImported() {
        LogIn();
        const auto certs = Objects(CKO_CERTIFICATE);
        const auto publicKeys = Objects(CKO_PUBLIC_KEY);
        const auto privateKeys = Objects(CKO_PRIVATE_KEY);
        ASSERT_EQ(certs.size(), 1u);
        ASSERT_EQ(publicKeys.size(), 1u);
        ASSERT_EQ(privateKeys.size(), 1u);
        EXPECT_EQ(Read(certs[0], CKA_VALUE), testpki::Der(leaf.get()));
        const Bytes id = testpki::Sha1(testpki::Modulus(key.get()));
        const std::string container = ContainerOf(certs[0]);
        EXPECT_TRUE(std::regex_match(container, std::regex(R"(\{[0-9A-F-]{36}\})"))) << container;
        for (const CK_OBJECT_HANDLE h : {certs[0], publicKeys[0], privateKeys[0]}) {
            EXPECT_EQ(Read(h, CKA_ID), id);
            EXPECT_EQ(ContainerOf(h), container);
        }
    }

    testpki::KeyPtr key;
    testpki::KeyPtr caKey;
    testpki::CertPtr caCert;
    testpki::CertPtr leaf;
};

TEST_F(PfxImportTest, ImportsOrRefusesEachFile) {
    testpki::KeyPtr other = testpki::PoolRsaKey(1);
    testpki::KeyPtr ec = testpki::MakeEcKey();
    testpki::CertPtr ecCert = testpki::MakeCertificate(ec.get(), "Curve");
    testpki::CertPtr otherCert = testpki::MakeCertificate(other.get(), "Other");
    // 200 UTF-16 units, most of them outside ASCII.
    std::u16string longPassword;
    while (longPassword.size() < 200) {
        longPassword += u"Mật khẩu ";
    }
    longPassword.resize(200);

    const struct Case {
        const char* what;
        std::function<std::string()> file;
        std::u16string password;
        std::u16string pin;
        const char* faultEntry;
        unsigned long faultNth;
        bool imported;
        std::uint32_t code;
        const char* line;
    } cases[] = {
        {"modern (AES, PBKDF2)",
         [&] {
             return ApiPfx("modern.p12",
                           testpki::Pkcs12(key.get(), leaf.get(), {caCert.get()}, kPassword, "My key"));
         },
         Utf16(kPassword), kPin, nullptr, 0, true, 0, ""},
        {"legacy (RC2-40 and 3DES)", [&] { return CommandPfx("legacy.p12", "-legacy"); }, Utf16(kPassword),
         kPin, nullptr, 0, true, 0, ""},
        {"3DES throughout",
         [&] { return CommandPfx("3des.p12", "-certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES -macalg sha1"); },
         Utf16(kPassword), kPin, nullptr, 0, true, 0, ""},
        {"the key's certificate after the CA's",
         [&] {
             return ApiPfx("chain.p12",
                           testpki::Pkcs12(key.get(), nullptr, {caCert.get(), leaf.get()}, kPassword));
         },
         Utf16(kPassword), kPin, nullptr, 0, true, 0, ""},
        {"a password of 200 characters",
         [&] { return ApiPfx("long.p12", testpki::Pkcs12(key.get(), leaf.get(), {}, Utf8(longPassword))); },
         longPassword, kPin, nullptr, 0, true, 0, ""},
        {"a wrong password",
         [&] { return ApiPfx("wrong.p12", testpki::Pkcs12(key.get(), leaf.get(), {}, kPassword)); },
         u"not the password", kPin, nullptr, 0, false, kPfxWrongPassword, "errCode= 0x00000056"},
        {"a key no certificate holds",
         [&] {
             return ApiPfx("nomatch.p12",
                           testpki::Pkcs12(key.get(), nullptr, {otherCert.get(), caCert.get()}, kPassword));
         },
         Utf16(kPassword), kPin, nullptr, 0, false, kPfxNoMatchingCertificate,
         "Failed to find the certificate of the private key! errCode= 0x8c501004"},
        {"an EC key",
         [&] { return ApiPfx("ec.p12", testpki::Pkcs12(ec.get(), ecCert.get(), {}, kPassword)); },
         Utf16(kPassword), kPin, nullptr, 0, false, kPfxNotRsa, "only RSA keys"},
        {"no PKCS#12 at all", [&] { return ApiPfx("junk.p12", testpki::Der(leaf.get())); }, Utf16(kPassword),
         kPin, nullptr, 0, false, kPfxUnreadable, "Failed to open the PFX contents!"},
        {"a refused PIN",
         [&] { return ApiPfx("pin.p12", testpki::Pkcs12(key.get(), leaf.get(), {}, kPassword)); },
         Utf16(kPassword), u"000000", nullptr, 0, false, CKR_PIN_INCORRECT,
         "Failed to present the PIN to the token! errCode= 0x000000a0"},
        {"the token refusing the key",
         [&] { return ApiPfx("key.p12", testpki::Pkcs12(key.get(), leaf.get(), {}, kPassword)); },
         Utf16(kPassword), kPin, "C_CreateObject", 1, false, CKR_DEVICE_MEMORY,
         "Failed to import the key! errCode= 0x00000031"},
        {"the token refusing the certificate",
         [&] { return ApiPfx("cert.p12", testpki::Pkcs12(key.get(), leaf.get(), {}, kPassword)); },
         Utf16(kPassword), kPin, "C_CreateObject", 3, false, CKR_DEVICE_MEMORY,
         "Failed to attach the certificate to the key! errCode= 0x00000031"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty token and nobody logged in, so the PIN is really checked.
        for (const CK_OBJECT_CLASS cls : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
            LogIn();
            for (const CK_OBJECT_HANDLE h : Objects(cls)) {
                ASSERT_EQ(f()->C_DestroyObject(context.session, h), CKR_OK);
            }
        }
        Logout(context);
        const std::string path = c.file();
        if (c.faultEntry != nullptr) {
            wrap.fail(c.faultEntry, c.faultNth, CKR_DEVICE_MEMORY);
        }
        std::string text = "untouched";
        std::uint32_t code = 0;
        testing::internal::CaptureStdout();
        const bool imported = ImportPfxToToken(text, code, c.pin, path, c.password);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.faultEntry != nullptr) {
            wrap.clear(c.faultEntry);
        }
        EXPECT_EQ(imported, c.imported);
        EXPECT_EQ(code, c.code) << std::hex << code;
        if (c.imported) {
            EXPECT_EQ(text, "untouched");
            EXPECT_EQ(out, "Close system cert store\ndestroy key\n");
            ExpectImported();
        } else {
            EXPECT_NE(text.find(c.line), std::string::npos) << text;
            EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
            EXPECT_EQ(out, "");
            LogIn();
            EXPECT_EQ(AllObjects(), 0u) << "nothing is left on the token";
        }
    }
}

// The token stores keys it cannot sign with; the import refuses them before it writes anything.
TEST_F(PfxImportTest, KeysTheTokenCannotUseAreRefusedWithNothingWritten) {
    const BigNumPtr one = Number(1);
    const BigNumPtr even = Number(65536);
    const BigNumPtr huge = OddNumberOfBits(16384);
    const BigNumPtr small = OddNumberOfBits(512);
    const struct {
        const char* what;
        const BIGNUM* modulus;
        const BIGNUM* exponent;
    } cases[] = {
        {"public exponent 1", nullptr, one.get()},
        {"an even public exponent", nullptr, even.get()},
        {"a 16,384-bit modulus", huge.get(), nullptr},
        {"a 512-bit modulus", small.get(), nullptr},
    };
    LogIn();
    PutKey(1, "{existing}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testpki::KeyPtr altered = testpki::AlteredRsaKey(0, c.modulus, c.exponent);
        testpki::CertOptions options;
        options.subject = {{"CN", "Unusable"}};
        options.signer = caKey.get();
        testpki::CertPtr cert = testpki::MakeCertificate(altered.get(), options);
        const std::string path =
            ApiPfx("unusable.p12", testpki::Pkcs12(altered.get(), cert.get(), {}, kPassword));
        LogIn();
        const std::size_t before = AllObjects();
        Logout(context);
        wrap.clearLog();

        std::string text;
        std::uint32_t code = 0;
        EXPECT_FALSE(ImportPfxToToken(text, code, kPin, path, Utf16(kPassword)));
        EXPECT_EQ(code, kPfxKeyUnusable) << std::hex << code;
        EXPECT_NE(text.find("the token cannot use"), std::string::npos) << text;
        EXPECT_EQ(wrap.calls("C_CreateObject"), 0u);
        LogIn();
        EXPECT_EQ(AllObjects(), before);
    }
}

TEST_F(PfxImportTest, TheFriendlyNameBecomesTheLabel) {
    const std::string path =
        ApiPfx("named.p12", testpki::Pkcs12(key.get(), leaf.get(), {}, kPassword, "Chữ ký số"));
    std::string text;
    std::uint32_t code = 0;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ImportPfxToToken(text, code, kPin, path, Utf16(kPassword))) << text;
    testing::internal::GetCapturedStdout();
    LogIn();
    const std::string label = "Chữ ký số";
    for (const CK_OBJECT_CLASS cls : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        EXPECT_EQ(Read(Objects(cls).at(0), CKA_LABEL), Bytes(label.begin(), label.end()));
    }
}

TEST_F(PfxImportTest, FileFailuresSpeakOnTheStandardStreamsOnly) {
    testpki::WriteFile(File("empty.p12"), Bytes{});
    testpki::WriteFile(File("big.p12"), Bytes{});
    std::filesystem::resize_file(File("big.p12"), kPfxMaxFileSize + 1);
    ASSERT_EQ(mkfifo(File("fifo.p12").c_str(), 0644), 0);
    const struct {
        const char* what;
        std::string path;
        const char* out;
        const char* err;
    } cases[] = {
        {"an empty file", File("empty.p12"), "Close system cert store\ndestroy key\n", ""},
        {"a missing file", File("none.p12"), "", "File error\n"},
        {"a folder", files.path(), "", "Reading error\n"},
        {"a FIFO, which is not opened for reading", File("fifo.p12"), "", "Reading error\n"},
        {"a device", "/dev/zero", "", "Reading error\n"},
        {"a file above the limit", File("big.p12"), "", "File error: larger than 16 MiB\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = "untouched";
        std::uint32_t code = 0;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ImportPfxToToken(text, code, kPin, c.path, Utf16(kPassword)));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(text, "untouched");
        EXPECT_EQ(code, 0u);
    }
    EXPECT_TRUE(Log().empty()) << "the token was not reached";
}

TEST_F(PfxImportTest, APasswordThatIsNoUtf16IsRefusedBeforeTheToken) {
    const std::string path = ApiPfx("p.p12", testpki::Pkcs12(key.get(), leaf.get(), {}, kPassword));
    std::string text;
    std::uint32_t code = 0;
    EXPECT_FALSE(ImportPfxToToken(text, code, kPin, path, std::u16string(1, char16_t{0xD800})));
    EXPECT_EQ(code, kPfxBadPassword);
    EXPECT_TRUE(Log().empty());
}

#ifdef IXA_SOFTTOKEN_CLIENT_MODULE
// After an import, outside clients find the three objects and sign with the key; the signature
// verifies with the certificate from the PFX file.
TEST_F(PfxImportTest, OutsideClientsSignWithTheImportedKey) {
    const std::string path =
        ApiPfx("client.p12", testpki::Pkcs12(key.get(), leaf.get(), {caCert.get()}, kPassword));
    std::string text;
    std::uint32_t code = 0;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ImportPfxToToken(text, code, kPin, path, Utf16(kPassword))) << text;
    testing::internal::GetCapturedStdout();

    const std::string module = IXA_SOFTTOKEN_CLIENT_MODULE;
    // The clients read no configuration of the user's.
    const std::string env = "env HOME=" + files.path() + " XDG_CONFIG_HOME=" + files.path() + " ";
    const std::string id = testpki::Hex(testpki::Sha1(testpki::Modulus(key.get())));
    testpki::WriteFile(File("data"), std::string("data signed on the token\n"));
    std::string out;
    ASSERT_EQ(testpki::Run(env + "pkcs11-tool --module " + module + " --login --pin " + tokentest::kUserPin +
                               " --sign -m SHA256-RSA-PKCS --id " + id + " -i " + File("data") + " -o " +
                               File("sig"),
                           &out),
              0)
        << out;
    ASSERT_EQ(testpki::Run("openssl pkcs12 -in " + path + " -clcerts -nokeys -passin pass:" + kPassword +
                               " -out " + File("cert.pem") + " && openssl x509 -in " + File("cert.pem") +
                               " -pubkey -noout -out " + File("pub.pem"),
                           &out),
              0)
        << out;
    EXPECT_EQ(testpki::Run("openssl dgst -sha256 -verify " + File("pub.pem") + " -signature " + File("sig") +
                               " " + File("data"),
                           &out),
              0)
        << out;

    ASSERT_EQ(testpki::Run(env + "p11tool --provider " + module + " --login --set-pin " +
                               tokentest::kUserPin + " --list-all",
                           &out),
              0)
        << out;
    for (const char* type : {"type=cert", "type=public", "type=private"}) {
        std::size_t count = 0;
        for (std::size_t at = out.find(type); at != std::string::npos; at = out.find(type, at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 1u) << type << " in\n" << out;
    }
}
#endif

} // namespace
