// The PFX import: files made here with OpenSSL (its API and the openssl command), imported onto the
// software token, with failures from the fault wrapper; and the real clients using the imported key.
#include "csp/pfx_import.h"
#include "tests/csp/csp_fixture.h"

#include <openssl/pem.h>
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
