// The tool through the bridge middleware: its token layer, provider layer and ixa-admin over SoftHSM2's
// real module (a token directory and a private SOFTHSM2_CONF per test), and over our software token,
// where the results must be those of the software token loaded directly.
#include "base/utf.h"
#include "bridge/container_name.h"
#include "csp/install_certificate.h"
#include "csp/pfx_import.h"
#include "p11/limits.h"
#include "tests/support/fault_wrap_control.h"
#include "tests/support/shell_text.h"
#include "tests/support/test_pki.h"
#include "tests/support/token_environment.h"
#include "text/settings.h"
#include "token/certificates.h"
#include "token/context.h"
#include "token/operations.h"

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string>
#include <vector>

namespace {

using testsupport::Quote;
using testsupport::ReadAll;

constexpr char kUserPin[] = "246813";
constexpr char kSoPin[] = "So-Pin#2468";
constexpr char kLabel[] = "Bridge Test";
constexpr char kPfxPassword[] = "pfx-pass";

std::u16string U16(std::string_view bytes) {
    return Utf8ToUtf16Bytewise(bytes);
}

std::string Trimmed(const CK_UTF8CHAR (&field)[32]) {
    std::string text(reinterpret_cast<const char*>(field), 32);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// The bridge's own table, as the tool got it; null when no context has loaded the bridge.
CK_FUNCTION_LIST* BridgeFunctions() {
    void* handle = dlopen(IXA_BRIDGE_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr) {
        return nullptr;
    }
    CK_FUNCTION_LIST* list = nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (get == nullptr || get(&list) != CKR_OK) {
        list = nullptr;
    }
    dlclose(handle); // the tool's contexts hold the library
    return list;
}

// What the certificates page lists, after a user login on a fresh context.
struct Listing {
    std::vector<std::u16string> certificateNames;
    std::vector<std::u16string> certificates;
    std::vector<std::u16string> publicKeys;
    std::vector<std::u16string> privateKeys;
};

Listing ListAll(TokenContext& context) {
    ClearCertificateTable();
    ObjectNames certNames{}, publicNames{}, privateNames{};
    ListCertificates(context, certNames);
    ListPublicKeys(context, publicNames);
    ListPrivateKeys(context, privateNames);
    const CertificateTable& t = TheCertificateTable();
    Listing l;
    for (std::size_t i = 0; i < kCertificateTableSlots; ++i) {
        if (!t.certContainers[i].empty()) {
            l.certificateNames.push_back(certNames[i]);
            l.certificates.push_back(t.certContainers[i]);
        }
        if (!t.publicKeyContainers[i].empty()) {
            l.publicKeys.push_back(t.publicKeyContainers[i]);
        }
        if (!t.privateKeyContainers[i].empty()) {
            l.privateKeys.push_back(t.privateKeyContainers[i]);
        }
    }
    return l;
}

// The middleware set to the bridge; the bridge set to a module by the test. Finalises the bridge at the
// end so the next test's C_Initialize loads its own module with its own configuration.
class BridgeTest : public ::testing::Test {
protected:
    BridgeTest() {
        testsupport::SoftTokenEnvironment::UseMiddleware(IXA_BRIDGE_PATH);
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    }
    ~BridgeTest() override {
        if (CK_FUNCTION_LIST* f = BridgeFunctions()) {
            f->C_Finalize(nullptr);
        }
    }

    static void UseModule(const std::string& module) { setenv("IXA_BRIDGE_MODULE", module.c_str(), 1); }

    // Opens a session on a fresh context, or fails the test.
    static void Open(TokenContext& context) { ASSERT_EQ(OpenTokenSession(context), kSessionOpen); }

    // Whether the PIN logs the user (or the SO) in, on a session of its own, logged out again.
    static CK_RV TryLogin(CK_USER_TYPE user, std::string_view pin) {
        TokenContext probe;
        if (OpenTokenSession(probe) != kSessionOpen) {
            return CKR_GENERAL_ERROR;
        }
        CK_FUNCTION_LIST& f = *probe.functionList;
        f.C_Logout(probe.session);
        std::string bytes(pin);
        const CK_RV rv =
            f.C_Login(probe.session, user, reinterpret_cast<CK_UTF8CHAR*>(bytes.data()), bytes.size());
        f.C_Logout(probe.session);
        f.C_CloseSession(probe.session);
        return rv;
    }

    static std::string Label() {
        TokenContext context;
        CK_TOKEN_INFO info{};
        if (OpenTokenSession(context) != kSessionOpen || !GetFirstTokenInfo(context, info)) {
            return "(no token)";
        }
        return Trimmed(info.label);
    }

    std::string Path(const std::string& name) const { return dir.path() + "/" + name; }

    // A PFX of a pool key with a certificate for `commonName`, written into the test's folder.
    std::string WritePfx(int key, const std::string& commonName) {
        const testpki::KeyPtr k = testpki::PoolRsaKey(key);
        const testpki::CertPtr cert = testpki::MakeCertificate(k.get(), commonName);
        const std::string path = Path("key" + std::to_string(key) + ".pfx");
        testpki::WriteFile(path, testpki::Pkcs12(k.get(), cert.get(), {}, kPfxPassword));
        return path;
    }

    static void ImportPfx(const std::string& path) {
        std::string errorText;
        std::uint32_t errorCode = 0;
        EXPECT_TRUE(ImportPfxToToken(errorText, errorCode, U16(kUserPin), path, U16(kPfxPassword)))
            << errorText;
    }

    testsupport::TempDirectory dir;
};

// SoftHSM2 with a token made by its own tool, as an operator would find it.
class BridgeOverSoftHsm : public BridgeTest {
protected:
    BridgeOverSoftHsm() {
        testpki::WriteFile(Path("softhsm2.conf"), "directories.tokendir = " + Path("tokens") +
                                                      "\nobjectstore.backend = file\nlog.level = ERROR\n");
        std::filesystem::create_directory(Path("tokens"));
        setenv("SOFTHSM2_CONF", Path("softhsm2.conf").c_str(), 1);
        UseModule(IXA_SOFTHSM2_MODULE);
        // Kept mapped when the bridge unloads it: what SoftHSM2 still holds after C_Finalize would
        // otherwise read as leaks of a library that is gone.
        static void* const pinned = dlopen(IXA_SOFTHSM2_MODULE, RTLD_NOW | RTLD_NODELETE);
        (void)pinned;
    }

    void SetUp() override {
        ASSERT_EQ(testpki::Run(std::string(IXA_SOFTHSM2_UTIL) + " --init-token --free --label " +
                               Quote(kLabel) + " --so-pin " + Quote(kSoPin) + " --pin " + Quote(kUserPin) +
                               " >/dev/null"),
                  0);
    }

    // pkcs11-tool on SoftHSM2's module directly, as the user.
    static int Pkcs11Tool(const std::string& arguments) {
        return testpki::Run(std::string(IXA_PKCS11_TOOL) + " --module " + IXA_SOFTHSM2_MODULE +
                            " --token-label " + Quote(kLabel) + " --login --pin " + Quote(kUserPin) + " " +
                            arguments + " >/dev/null 2>&1");
    }
};

TEST_F(BridgeOverSoftHsm, WithoutAModuleSetTheBridgeReachesEveryModuleRegisteredWithP11Kit) {
    unsetenv("IXA_BRIDGE_MODULE");
    // Other registered modules may come first; SoftHSM2's token is among the slots.
    TokenContext context;
    ASSERT_TRUE(LoadMiddleware(context));
    CK_SLOT_ID slots[16];
    CK_ULONG count = std::size(slots);
    ASSERT_EQ(context.functionList->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    std::vector<std::string> labels;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info{};
        if (context.functionList->C_GetTokenInfo(slots[i], &info) == CKR_OK) {
            labels.push_back(Trimmed(info.label));
        }
    }
    EXPECT_NE(std::find(labels.begin(), labels.end(), kLabel), labels.end());
}

TEST_F(BridgeOverSoftHsm, TheModuleComesFromTheSettingsFileUnlessTheEnvironmentNamesOne) {
    std::filesystem::create_directories(Path("ixa-admintool"));
    testpki::WriteFile(Path("ixa-admintool/settings.ini"),
                       "[General]\nbridge_module = " + std::string(IXA_SOFTHSM2_MODULE) + "\n");
    unsetenv("IXA_BRIDGE_MODULE");
    EXPECT_EQ(Label(), kLabel);
    if (CK_FUNCTION_LIST* f = BridgeFunctions()) {
        f->C_Finalize(nullptr);
    }
    UseModule(Path("no-such-module.so"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(Label(), "(no token)");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no-such-module.so"), std::string::npos);
}

// --- the token layer's calls of every page --------------------------------------------------------

TEST_F(BridgeOverSoftHsm, PinPagesChangeUnblockAndReadThroughStandardCalls) {
    TokenContext pin;
    Open(pin);
    EXPECT_EQ(ChangeUserPin(pin, U16(kUserPin), U16("user-pin-2")), kStatusOk);
    EXPECT_EQ(TryLogin(CKU_USER, "user-pin-2"), CKR_OK);
    EXPECT_EQ(ChangeUserPin(pin, U16("wrong-pin"), U16("user-pin-3")), StatusFromRv(CKR_PIN_INCORRECT));
    // SoftHSM2 counts no tries: no flag gives a number, so the counters read as failed.
    std::uint8_t soMax = 9, soLeft = 9, userMax = 9, userLeft = 9;
    EXPECT_EQ(GetPinCounters(pin, soMax, soLeft, userMax, userLeft), kCountersEntryFailed);
    EXPECT_EQ(userLeft, 9);

    TokenContext so;
    Open(so);
    EXPECT_EQ(ChangeSoPin(so, U16(kSoPin), U16("so-pin-2")), kStatusOk);
    EXPECT_EQ(TryLogin(CKU_SO, "so-pin-2"), CKR_OK);
    TokenContext wrongSo;
    Open(wrongSo);
    EXPECT_EQ(ChangeSoPin(wrongSo, U16(kSoPin), U16("so-pin-3")), kChangeSoPinLoginRefused);

    TokenContext reset;
    Open(reset);
    EXPECT_EQ(UnblockUserPin(reset, U16("so-pin-2"), U16("user-pin-4")), kStatusOk);
    EXPECT_EQ(TryLogin(CKU_USER, "user-pin-4"), CKR_OK);

    TokenContext info;
    Open(info);
    CK_TOKEN_INFO tokenInfo{};
    ASSERT_TRUE(GetFirstTokenInfo(info, tokenInfo));
    EXPECT_EQ(Trimmed(tokenInfo.label), kLabel);
    EXPECT_EQ(Trimmed(tokenInfo.manufacturerID), "SoftHSM project");
}

TEST_F(BridgeOverSoftHsm, RenameIsRefusedAndLeavesTheTokenAlone) {
    ImportPfx(WritePfx(0, "Kept"));
    TokenContext context;
    Open(context);
    EXPECT_EQ(SetTokenLabel(context, u"Other Name"), StatusFromRv(CKR_FUNCTION_NOT_SUPPORTED));
    EXPECT_EQ(Label(), kLabel);
    TokenContext reader;
    Open(reader);
    ASSERT_EQ(LoginUser(reader, U16(kUserPin)), kStatusOk);
    EXPECT_EQ(ListAll(reader).certificates.size(), 1u) << "a rename never wipes";
}

TEST_F(BridgeOverSoftHsm, InitialiseWipesWithTheCurrentSoPinAndSetsBothPins) {
    ImportPfx(WritePfx(0, "Gone"));
    TokenContext context;
    Open(context);
    EXPECT_EQ(InitializeToken(context, u"Fresh Token", U16(kSoPin), U16("new-user-pin"), 0, 0, 5, 3),
              kStatusOk);
    EXPECT_EQ(Label(), "Fresh Token");
    EXPECT_EQ(TryLogin(CKU_USER, "new-user-pin"), CKR_OK);
    EXPECT_EQ(TryLogin(CKU_SO, kSoPin), CKR_OK);
    TokenContext reader;
    Open(reader);
    ASSERT_EQ(LoginUser(reader, U16("new-user-pin")), kStatusOk);
    EXPECT_TRUE(ListAll(reader).privateKeys.empty());

    // Another SO PIN than the token's: the module's refusal reaches the page, and nothing changes.
    TokenContext refused;
    Open(refused);
    EXPECT_EQ(InitializeToken(refused, u"Never", U16("not-the-so-pin"), U16("x-user-pin"), 0, 0, 5, 3),
              StatusFromRv(CKR_PIN_INCORRECT));
    EXPECT_EQ(Label(), "Fresh Token");
    // A label longer than the token's field is refused whole.
    TokenContext tooLong;
    Open(tooLong);
    EXPECT_EQ(InitializeToken(tooLong, std::u16string(33, u'L'), U16(kSoPin), U16("x-user-pin"), 0, 0, 5, 3),
              StatusFromRv(CKR_ARGUMENTS_BAD));
    EXPECT_EQ(Label(), "Fresh Token");
}

// --- certificates ---------------------------------------------------------------------------------

TEST_F(BridgeOverSoftHsm, PfxImportListsAsOneContainerThatPkcs11ToolSignsWithAndDeletes) {
    ImportPfx(WritePfx(0, "Nguyen Van A-MST:0101"));
    TokenContext context;
    Open(context);
    ASSERT_EQ(LoginUser(context, U16(kUserPin)), kStatusOk);
    const Listing l = ListAll(context);
    ASSERT_EQ(l.certificates.size(), 1u);
    EXPECT_EQ(l.certificateNames[0], u"Nguyen Van A");
    const std::u16string container = l.certificates[0];
    EXPECT_GE(container.size(), 5u);
    EXPECT_EQ(l.publicKeys, std::vector<std::u16string>{container});
    EXPECT_EQ(l.privateKeys, std::vector<std::u16string>{container});

    // The container name is kept as the key's CKA_ID, which other clients use to find the key.
    const std::string name = Utf16ToUtf8(container);
    const std::string id = testpki::Hex(testpki::Bytes(name.begin(), name.end()));
    testpki::WriteFile(Path("data"), std::string("to be signed"));
    EXPECT_EQ(Pkcs11Tool("--sign --mechanism SHA256-RSA-PKCS --id " + id + " -i " + Quote(Path("data")) +
                         " -o " + Quote(Path("signature"))),
              0);
    EXPECT_EQ(ReadAll(Path("signature")).size(), 256u);

    DeleteCertificate(container, context);
    DeletePublicKey(container, context);
    DeletePrivateKey(container, context);
    const Listing after = ListAll(context);
    EXPECT_TRUE(after.certificates.empty() && after.publicKeys.empty() && after.privateKeys.empty());
}

// A key's DER form, private (PKCS#1) or public (SubjectPublicKeyInfo), as pkcs11-tool reads it.
testpki::Bytes KeyDer(EVP_PKEY* key, bool publicOnly) {
    unsigned char* out = nullptr;
    const int n = publicOnly ? i2d_PUBKEY(key, &out) : i2d_PrivateKey(key, &out);
    testpki::Bytes der(out, out + std::max(n, 0));
    OPENSSL_free(out);
    return der;
}

TEST_F(BridgeOverSoftHsm, ObjectsWrittenByPkcs11ToolGroupByTheirIdAndTakeACertificateFile) {
    const testpki::KeyPtr key = testpki::PoolRsaKey(1);
    const testpki::KeyPtr keysOnly = testpki::PoolRsaKey(2);
    // A certificate with its key pair, a key pair without one, and a certificate of its own.
    const std::pair<EVP_PKEY*, std::string> pairs[] = {{key.get(), "01"}, {keysOnly.get(), "0A0B0C"}};
    for (const auto& [k, id] : pairs) {
        testpki::WriteFile(Path("key.der"), KeyDer(k, false));
        testpki::WriteFile(Path("pub.der"), KeyDer(k, true));
        ASSERT_EQ(Pkcs11Tool("--write-object " + Quote(Path("key.der")) + " --type privkey --id " + id), 0);
        ASSERT_EQ(Pkcs11Tool("--write-object " + Quote(Path("pub.der")) + " --type pubkey --id " + id), 0);
    }
    testpki::WriteFile(Path("cert.der"),
                       testpki::Der(testpki::MakeCertificate(key.get(), "Tool User").get()));
    ASSERT_EQ(Pkcs11Tool("--write-object " + Quote(Path("cert.der")) + " --type cert --id 01"), 0);
    testpki::WriteFile(Path("lone.der"), testpki::Der(testpki::MakeCertificate(key.get(), "Lone").get()));
    ASSERT_EQ(Pkcs11Tool("--write-object " + Quote(Path("lone.der")) + " --type cert --id 0203"), 0);

    TokenContext context;
    Open(context);
    ASSERT_EQ(LoginUser(context, U16(kUserPin)), kStatusOk);
    // The certificates page's "install certificate" finds the keys-only pair by its public key.
    testpki::WriteFile(Path("holder.cer"),
                       testpki::Der(testpki::MakeCertificate(keysOnly.get(), "Installed Holder").get()));
    EXPECT_EQ(InstallCertificateFile(Path("holder.cer"), context), kInstallAccepted);

    const Listing l = ListAll(context);
    std::map<std::u16string, std::u16string> byContainer;
    for (std::size_t i = 0; i < l.certificates.size(); ++i) {
        byContainer[l.certificates[i]] = l.certificateNames[i];
    }
    EXPECT_EQ(byContainer,
              (std::map<std::u16string, std::u16string>{
                  {u"ID:01", u"Tool User"}, {u"ID:0203", u"Lone"}, {u"0A0B0C", u"Installed Holder"}}));
    std::vector<std::u16string> publicKeys = l.publicKeys, privateKeys = l.privateKeys;
    std::sort(publicKeys.begin(), publicKeys.end());
    std::sort(privateKeys.begin(), privateKeys.end());
    EXPECT_EQ(publicKeys, (std::vector<std::u16string>{u"0A0B0C", u"ID:01"}));
    EXPECT_EQ(privateKeys, publicKeys);
    // Other clients see the installed certificate under the key's own CKA_ID.
    EXPECT_EQ(Pkcs11Tool("--read-object --type cert --id 0A0B0C -o " + Quote(Path("read.der"))), 0);
    EXPECT_FALSE(ReadAll(Path("read.der")).empty());
}

TEST_F(BridgeOverSoftHsm, ObjectsWrittenByP11toolGroupByTheIdItGivesThem) {
    const testpki::KeyPtr key = testpki::PoolRsaKey(1);
    BIO* bio = BIO_new_file(Path("key.pem").c_str(), "w");
    ASSERT_NE(bio, nullptr);
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(bio);
    testpki::WriteFile(Path("cert.pem"),
                       testpki::Pem(testpki::MakeCertificate(key.get(), "P11tool User").get()));
    const std::string p11tool = "env GNUTLS_PIN=" + Quote(kUserPin) + " " + IXA_P11TOOL + " --provider " +
                                IXA_SOFTHSM2_MODULE + " --login --write ";
    const std::string token = " 'pkcs11:token=Bridge%20Test' >/dev/null 2>&1";
    ASSERT_EQ(testpki::Run(p11tool + "--load-privkey " + Quote(Path("key.pem")) + " --label key" + token), 0);
    ASSERT_EQ(
        testpki::Run(p11tool + "--load-certificate " + Quote(Path("cert.pem")) + " --label cert" + token), 0);

    TokenContext context;
    Open(context);
    ASSERT_EQ(LoginUser(context, U16(kUserPin)), kStatusOk);
    const Listing l = ListAll(context);
    ASSERT_EQ(l.certificates.size(), 1u);
    EXPECT_EQ(l.certificateNames[0], u"P11tool User");
    EXPECT_EQ(l.certificates[0].size(), 40u) << "the hex of a 20-byte key identifier";
    EXPECT_EQ(l.privateKeys, l.certificates);
}

// --- the attribute in standard terms ----------------------------------------------------------------

TEST_F(BridgeOverSoftHsm, ContainerNameFollowsTheBufferProtocolAndAnswersSearches) {
    TokenContext context;
    Open(context);
    ASSERT_EQ(LoginUser(context, U16(kUserPin)), kStatusOk);
    CK_FUNCTION_LIST* f = context.functionList;
    const testpki::KeyPtr key = testpki::PoolRsaKey(3);
    const testpki::CertPtr cert = testpki::MakeCertificate(key.get(), "Search");
    CK_OBJECT_HANDLE named = 0, other = 0, sameId = 0;
    ASSERT_EQ(testpki::PutCertificate(f, context.session, cert.get(), "ID:01", "named", &named), CKR_OK);
    ASSERT_EQ(testpki::PutCertificate(f, context.session, cert.get(), "{other-container}", "other", &other),
              CKR_OK);
    // Written without the name, only with the CKA_ID the name stands for.
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    const testpki::Bytes der = testpki::Der(cert.get());
    const testpki::Bytes subject = testpki::DerName({{"CN", "Search"}, {"O", "Test"}, {"C", "VN"}});
    CK_BYTE id = 0x01;
    ASSERT_EQ(testpki::CreateObject(f, context.session,
                                    {{CKA_CLASS, &cls, sizeof cls},
                                     {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                     {CKA_TOKEN, &yes, 1},
                                     {CKA_VALUE, const_cast<CK_BYTE*>(der.data()), der.size()},
                                     {CKA_SUBJECT, const_cast<CK_BYTE*>(subject.data()), subject.size()},
                                     {CKA_ID, &id, 1}},
                                    &sameId),
              CKR_OK);
    EXPECT_EQ(testpki::ReadAttribute(f, context.session, named, CKA_ID), testpki::Bytes{0x01});

    // One template: a name length query, an attribute of the module's, one it does not have.
    char label[16] = {};
    CK_ATTRIBUTE mixed[] = {{CKA_IXA_CONTAINER_NAME, nullptr, 0},
                            {CKA_LABEL, label, sizeof label},
                            {CKA_VENDOR_DEFINED + 0x1234, nullptr, 0}};
    EXPECT_EQ(f->C_GetAttributeValue(context.session, named, mixed, 3), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(mixed[0].ulValueLen, 5u);
    EXPECT_EQ(std::string(label, mixed[1].ulValueLen), "named");
    EXPECT_EQ(mixed[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);

    char small[4];
    char exact[5];
    CK_ATTRIBUTE tooSmall{CKA_IXA_CONTAINER_NAME, small, sizeof small};
    EXPECT_EQ(f->C_GetAttributeValue(context.session, named, &tooSmall, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    CK_ATTRIBUTE fits{CKA_IXA_CONTAINER_NAME, exact, sizeof exact};
    EXPECT_EQ(f->C_GetAttributeValue(context.session, named, &fits, 1), CKR_OK);
    EXPECT_EQ(std::string(exact, fits.ulValueLen), "ID:01");
    CK_ATTRIBUTE gone{CKA_IXA_CONTAINER_NAME, nullptr, 0};
    EXPECT_EQ(f->C_GetAttributeValue(context.session, 0xFFFFFF, &gone, 1), CKR_OBJECT_HANDLE_INVALID);

    // A search by name, read one handle at a time, finds both objects of the container and no other.
    char wanted[] = "ID:01";
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_IXA_CONTAINER_NAME, wanted, 5}};
    ASSERT_EQ(f->C_FindObjectsInit(context.session, search, 2), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsInit(context.session, search, 2), CKR_OPERATION_ACTIVE);
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE handle = 0;
    for (CK_ULONG n = 1; n == 1;) {
        ASSERT_EQ(f->C_FindObjects(context.session, &handle, 1, &n), CKR_OK);
        if (n == 1) {
            found.push_back(handle);
        }
    }
    EXPECT_EQ(f->C_FindObjectsFinal(context.session), CKR_OK);
    std::sort(found.begin(), found.end());
    std::vector<CK_OBJECT_HANDLE> expected{named, sameId};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    // The module's own searches go on unchanged after it.
    EXPECT_EQ(testpki::FindObjects(f, context.session, CKO_CERTIFICATE).size(), 3u);

    // Moving an object to another container writes its CKA_ID.
    char moved[] = "ID:0203";
    CK_ATTRIBUTE move{CKA_IXA_CONTAINER_NAME, moved, 7};
    EXPECT_EQ(f->C_SetAttributeValue(context.session, other, &move, 1), CKR_OK);
    EXPECT_EQ(testpki::ReadAttribute(f, context.session, other, CKA_ID), (testpki::Bytes{0x02, 0x03}));
    EXPECT_EQ(testpki::ReadAttribute(f, context.session, other, CKA_IXA_CONTAINER_NAME),
              testpki::Bytes(moved, moved + 7));

    // A name no CKA_ID reads back as cannot be written.
    EXPECT_EQ(testpki::PutCertificate(f, context.session, cert.get(), "abc"), CKR_ATTRIBUTE_VALUE_INVALID);
}

// Names read through the bridge follow the changes made through it, on every session of the process;
// the caller's own attributes are answered as the module answers them without the name; and a read
// costs the module one call, the caller's attributes and the name's sources going together.
void CheckNamesAndReads(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_SESSION_HANDLE other,
                        testsupport::FaultWrap& wrap) {
    const testpki::KeyPtr key = testpki::PoolRsaKey(1);
    const testpki::CertPtr cert = testpki::MakeCertificate(key.get(), "Names");
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(testpki::PutCertificate(f, session, cert.get(), "{first-container}", "first", &object), CKR_OK);
    const auto nameOf = [&](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_RV* rv = nullptr) {
        const testpki::Bytes bytes = testpki::ReadAttribute(f, s, o, CKA_IXA_CONTAINER_NAME, rv);
        return std::string(bytes.begin(), bytes.end());
    };
    const auto reads = [&] {
        const std::vector<std::string> log = wrap.callLog();
        return std::count(log.begin(), log.end(), "C_GetAttributeValue");
    };

    // The page's read of a certificate: the lengths, then the values.
    wrap.clearLog();
    CK_ATTRIBUTE page[] = {{CKA_CLASS, nullptr, 0},
                           {CKA_LABEL, nullptr, 0},
                           {CKA_IXA_CONTAINER_NAME, nullptr, 0},
                           {CKA_VALUE, nullptr, 0}};
    ASSERT_EQ(f->C_GetAttributeValue(session, object, page, 4), CKR_OK);
    EXPECT_EQ(reads(), 1) << "a first read of the object";
    std::vector<std::vector<char>> buffers;
    for (CK_ATTRIBUTE& a : page) {
        a.pValue = buffers.emplace_back(a.ulValueLen).data();
    }
    ASSERT_EQ(f->C_GetAttributeValue(session, object, page, 4), CKR_OK);
    EXPECT_EQ(reads(), 2) << "the values";
    EXPECT_EQ(std::string(static_cast<char*>(page[1].pValue), page[1].ulValueLen), "first");
    EXPECT_EQ(std::string(static_cast<char*>(page[2].pValue), page[2].ulValueLen), "{first-container}");

    // Made, renamed and destroyed through one session, read through both.
    EXPECT_EQ(nameOf(other, object), "{first-container}");
    char second[] = "{second-container}";
    CK_ATTRIBUTE rename{CKA_IXA_CONTAINER_NAME, second, sizeof second - 1};
    ASSERT_EQ(f->C_SetAttributeValue(other, object, &rename, 1), CKR_OK);
    EXPECT_EQ(nameOf(session, object), second);
    EXPECT_EQ(nameOf(other, object), second);
    ASSERT_EQ(f->C_DestroyObject(other, object), CKR_OK);
    CK_RV rv = CKR_OK;
    nameOf(session, object, &rv);
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
    // A module may give the handle again.
    CK_OBJECT_HANDLE next = 0;
    ASSERT_EQ(testpki::PutCertificate(f, other, cert.get(), "{third-container}", "third", &next), CKR_OK);
    EXPECT_EQ(nameOf(session, next), "{third-container}");

    // The caller's attributes with the name among them answer as they do alone: the module's result
    // and lengths, whatever the name's sources answer in the same call.
    CK_OBJECT_HANDLE privateKey = 0;
    testpki::KeyObjects keyObjects;
    keyObjects.container = "{key-container}";
    keyObjects.publicKey = false;
    ASSERT_EQ(testpki::PutRsaKey(f, session, key.get(), keyObjects, &privateKey), CKR_OK);
    struct Case {
        const char* what;
        CK_OBJECT_HANDLE object;
        std::vector<std::pair<CK_ATTRIBUTE_TYPE, CK_ULONG>> attributes; // type, buffer size (0: none)
    };
    const Case cases[] = {
        {"all there", next, {{CKA_LABEL, 64}, {CKA_VALUE, 0}}},
        {"buffer too small", next, {{CKA_LABEL, 2}, {CKA_CLASS, sizeof(CK_OBJECT_CLASS)}}},
        {"no such attribute", next, {{CKA_VENDOR_DEFINED + 0x1234, 0}, {CKA_LABEL, 64}}},
        {"too small and no such", next, {{CKA_LABEL, 2}, {CKA_VENDOR_DEFINED + 0x1234, 8}}},
        {"sensitive", privateKey, {{CKA_PRIVATE_EXPONENT, 0}, {CKA_MODULUS, 0}}},
        {"sensitive given a buffer", privateKey, {{CKA_MODULUS, 512}, {CKA_PRIVATE_EXPONENT, 512}}},
    };
    for (const Case& c : cases) {
        const auto read = [&](bool withName, std::vector<CK_ULONG>& lengths, std::string& name) {
            std::vector<std::vector<char>> values;
            std::vector<CK_ATTRIBUTE> tmpl;
            for (const auto& [type, size] : c.attributes) {
                values.emplace_back(size);
                tmpl.push_back({type, size != 0 ? values.back().data() : nullptr, size});
            }
            char nameBuffer[64];
            if (withName) {
                tmpl.insert(tmpl.begin() + 1,
                            CK_ATTRIBUTE{CKA_IXA_CONTAINER_NAME, nameBuffer, sizeof nameBuffer});
            }
            const CK_RV result = f->C_GetAttributeValue(session, c.object, tmpl.data(), tmpl.size());
            for (std::size_t i = 0; i < tmpl.size(); ++i) {
                if (withName && i == 1) {
                    name.assign(nameBuffer, tmpl[i].ulValueLen);
                } else {
                    lengths.push_back(tmpl[i].ulValueLen);
                }
            }
            return result;
        };
        std::vector<CK_ULONG> alone, named;
        std::string name;
        EXPECT_EQ(read(true, named, name), read(false, alone, name)) << c.what;
        EXPECT_EQ(named, alone) << c.what;
        EXPECT_EQ(name, c.object == privateKey ? "{key-container}" : "{third-container}") << c.what;
    }
}

TEST_F(BridgeOverSoftHsm, NamesFollowChangesAndAReadCostsOneModuleCall) {
    UseModule(testsupport::FaultWrapPath());
    testsupport::FaultWrap& wrap = testsupport::FaultWrap::Get();
    wrap.reset();
    wrap.setTarget(IXA_SOFTHSM2_MODULE);
    {
        TokenContext context, other;
        Open(context);
        ASSERT_EQ(LoginUser(context, U16(kUserPin)), kStatusOk);
        Open(other);
        CheckNamesAndReads(context.functionList, context.session, other.session, wrap);
    }
    if (CK_FUNCTION_LIST* f = BridgeFunctions()) {
        f->C_Finalize(nullptr);
    }
    wrap.setTarget(testsupport::SoftTokenPath());
}

// --- ixa-admin ------------------------------------------------------------------------------------

// ixa-admin with its secrets in the environment; prints the Python expression over its JSON report `j`.
std::string Admin(const std::string& command, const std::string& secrets, const std::string& expression) {
    std::string out;
    const int status =
        testpki::Run("env IXA_LANGUAGE_FILE=" + Quote(IXA_TEST_LANGUAGE_FILE) + " " + secrets + " " +
                         Quote(IXA_ADMIN_PATH) + " --json " + command + " | python3 -c " +
                         Quote("import json,sys; j=json.load(sys.stdin); print(" + expression + ")"),
                     &out);
    return status == 0 ? out.substr(0, out.find_last_not_of('\n') + 1) : "exit " + std::to_string(status);
}

TEST_F(BridgeOverSoftHsm, IxaAdminInitialisesSetsPinsImportsAndLists) {
    const std::string so = "IXA_SO_PIN=" + Quote(kSoPin);
    EXPECT_EQ(Admin("init --label 'Admin Token' --yes", so + " IXA_PIN=user-pin-2", "j['ok']"), "True");
    EXPECT_EQ(Admin("change-pin", "IXA_PIN=user-pin-2 IXA_NEW_PIN=" + Quote(kUserPin), "j['ok']"), "True");
    EXPECT_EQ(Admin("change-so-pin", so + " IXA_NEW_SO_PIN=so-pin-2", "j['ok']"), "True");
    const std::string pfx = WritePfx(0, "Admin User");
    EXPECT_EQ(Admin("import-pfx " + Quote(pfx),
                    "IXA_PIN=" + Quote(kUserPin) + " IXA_PFX_PASSWORD=" + kPfxPassword, "j['ok']"),
              "True");
    EXPECT_EQ(Admin("info", "", "j['ok'], j['label']"), "True Admin Token");
    EXPECT_EQ(Admin("list", "IXA_PIN=" + Quote(kUserPin),
                    "len(j['groups']), j['groups'][0]['name'], j['groups'][0]['privateKeys'], "
                    "j['groups'][0]['publicKeys']"),
              "1 Admin User 1 1");
    EXPECT_EQ(TryLogin(CKU_SO, "so-pin-2"), CKR_OK);
}

// The objects on SoftHSM2's token as pkcs11-tool lists them on the module itself, the bridge's listing
// (which passes over objects it finds no use for) left out.
int ObjectsOnSoftHsm() {
    std::string out;
    if (testpki::Run(std::string(IXA_PKCS11_TOOL) + " --module " + IXA_SOFTHSM2_MODULE + " --token-label " +
                         Quote(kLabel) + " --login --pin " + Quote(kUserPin) + " --list-objects",
                     &out) != 0) {
        return -1;
    }
    int objects = 0;
    for (std::size_t at = out.find(" Object; "); at != std::string::npos;
         at = out.find(" Object; ", at + 1)) {
        ++objects;
    }
    return objects;
}

// A standard module that keeps no container names never sees the attribute, so it holds exactly the
// objects the tool meant to write (SoftHSM2 leaves a half-made object behind when it refuses one), and
// any client finds the right key without being told its CKA_ID.
TEST_F(BridgeOverSoftHsm, IxaAdminWritesOnlyItsOwnObjectsWhichAnyClientUses) {
    const std::string pin = "IXA_PIN=" + Quote(kUserPin);
    {
        // A search by container name: the bridge learns what the module keeps, on a session of its own.
        TokenContext context;
        Open(context);
        ASSERT_EQ(LoginUser(context, U16(kUserPin)), kStatusOk);
        CK_FUNCTION_LIST* f = context.functionList;
        char name[] = "{no-such-container}";
        CK_ATTRIBUTE byName{CKA_IXA_CONTAINER_NAME, name, sizeof name - 1};
        ASSERT_EQ(f->C_FindObjectsInit(context.session, &byName, 1), CKR_OK);
        CK_OBJECT_HANDLE found = 0;
        CK_ULONG count = 1;
        EXPECT_EQ(f->C_FindObjects(context.session, &found, 1, &count), CKR_OK);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(f->C_FindObjectsFinal(context.session), CKR_OK);
    }
    EXPECT_EQ(ObjectsOnSoftHsm(), 0) << "learning what the module keeps writes nothing to the token";

    const testpki::KeyPtr key = testpki::PoolRsaKey(0);
    const testpki::CertPtr cert = testpki::MakeCertificate(key.get(), "Imported User");
    testpki::WriteFile(Path("imported.pfx"), testpki::Pkcs12(key.get(), cert.get(), {}, kPfxPassword));
    testpki::WriteFile(Path("imported.pem"), testpki::Pem(cert.get()));
    ASSERT_EQ(Admin("import-pfx " + Quote(Path("imported.pfx")), pin + " IXA_PFX_PASSWORD=" + kPfxPassword,
                    "j['ok']"),
              "True");
    EXPECT_EQ(ObjectsOnSoftHsm(), 3);

    // pkcs11-tool signs with the first private key it meets, and the certificate's key verifies it.
    testpki::WriteFile(Path("data"), std::string("signed on the token"));
    EXPECT_EQ(Pkcs11Tool("--sign --mechanism SHA256-RSA-PKCS -i " + Quote(Path("data")) + " -o " +
                         Quote(Path("data.sig"))),
              0);
    std::string said;
    EXPECT_EQ(testpki::Run("openssl x509 -in " + Quote(Path("imported.pem")) + " -pubkey -noout > " +
                               Quote(Path("imported.pub")) + " && openssl dgst -sha256 -verify " +
                               Quote(Path("imported.pub")) + " -signature " + Quote(Path("data.sig")) + " " +
                               Quote(Path("data")),
                           &said),
              0)
        << said;

    // A key made on the token keeps the container gen-csr names from its creation on.
    const std::string container =
        Admin("gen-csr --cn 'Generated User' --out " + Quote(Path("generated.csr")), pin, "j['container']");
    ASSERT_EQ(container.front(), '{') << container;
    EXPECT_EQ(ObjectsOnSoftHsm(), 5);
    const std::string listed = "[(g['name'], g['container'], g['privateKeys'], g['publicKeys'], "
                               "'certificate' in g) for g in j['groups'] if g['container'] == '" +
                               container + "']";
    EXPECT_EQ(Admin("list", pin, listed), "[('Generated User', '" + container + "', 1, 1, False)]");

    // The CA's answer goes to that key: one object more, in the same container.
    ASSERT_EQ(
        testpki::Run("cd " + Quote(dir.path()) +
                         " && openssl req -x509 -new -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                         "-subj /CN=Test-CA -days 30 && openssl x509 -req -in generated.csr -CA ca.pem "
                         "-CAkey ca.key -days 30 -out generated.cer",
                     &said),
        0)
        << said;
    EXPECT_EQ(Admin("install-cert " + Quote(Path("generated.cer")), pin, "j['ok']"), "True");
    EXPECT_EQ(ObjectsOnSoftHsm(), 6);
    EXPECT_EQ(Admin("list", pin, listed), "[('Generated User', '" + container + "', 1, 1, True)]");
}

// --- refusals -------------------------------------------------------------------------------------

TEST_F(BridgeTest, AModuleThatCannotBeLoadedFailsInitialiseWithALine) {
    UseModule(Path("no-such-module.so"));
    testing::internal::CaptureStderr();
    TokenContext context;
    EXPECT_EQ(OpenTokenSession(context), kSessionLoadFailed);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot load the PKCS#11 module " + Path("no-such-module.so")), std::string::npos)
        << err;

    // A library that is no PKCS#11 module is refused the same way.
    UseModule("libc.so.6");
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenTokenSession(context), kSessionLoadFailed);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("libc.so.6 is not a PKCS#11 module"),
              std::string::npos);

    // Nor may the bridge serve itself.
    UseModule(IXA_BRIDGE_PATH);
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenTokenSession(context), kSessionLoadFailed);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is this bridge"), std::string::npos);
}

// --- over the software token --------------------------------------------------------------------

class BridgeOverSoftToken : public BridgeTest {
protected:
    BridgeOverSoftToken() {
        testsupport::SoftTokenEnvironment::UseMiddleware(IXA_BRIDGE_PATH);
        UseModule(testsupport::SoftTokenPath());
    }
    softtoken::NewTokenSettings Settings() const {
        softtoken::NewTokenSettings s;
        s.label = kLabel;
        s.soPin = kSoPin;
        s.userPin = kUserPin;
        s.soMaxTries = 5;
        s.userMaxTries = 3;
        return s;
    }
    // The bridge lets go of the software token before the environment finalises what is left.
    ~BridgeOverSoftToken() override {
        if (CK_FUNCTION_LIST* f = BridgeFunctions()) {
            f->C_Finalize(nullptr);
        }
    }
    testsupport::SoftTokenEnvironment env{0, IXA_BRIDGE_PATH};
};

TEST_F(BridgeOverSoftToken, AModuleWithoutATokenIsRefusedCleanly) {
    TokenContext context;
    EXPECT_EQ(OpenTokenSession(context), kSessionNoToken);
}

TEST_F(BridgeOverSoftToken, CountersComeFromTheFlagsOfTheRefusedPin) {
    env.createToken(Settings());
    TokenContext context;
    Open(context);
    std::uint8_t soMax = 0, soLeft = 0, userMax = 0, userLeft = 0;
    // Two tries left of three: the flags give no number.
    EXPECT_EQ(ChangeUserPin(context, U16("000000"), U16("111111")), StatusFromRv(CKR_PIN_INCORRECT));
    EXPECT_EQ(GetPinCounters(context, soMax, soLeft, userMax, userLeft), kCountersEntryFailed);
    // The final try.
    EXPECT_EQ(ChangeUserPin(context, U16("000000"), U16("111111")), StatusFromRv(CKR_PIN_INCORRECT));
    ASSERT_EQ(GetPinCounters(context, soMax, soLeft, userMax, userLeft), kStatusOk);
    EXPECT_EQ(userLeft, 1);
    // Locked.
    ChangeUserPin(context, U16("000000"), U16("111111"));
    ASSERT_EQ(GetPinCounters(context, soMax, soLeft, userMax, userLeft), kStatusOk);
    EXPECT_EQ(userLeft, 0);
    // A refused SO PIN is the one asked about next: its flags give no number, though the user's do.
    TokenContext so;
    Open(so);
    EXPECT_EQ(UnblockUserPin(so, U16("wrong-so-pin"), U16(kUserPin)), kUnblockLoginRefused);
    EXPECT_EQ(GetPinCounters(so, soMax, soLeft, userMax, userLeft), kCountersEntryFailed);
}

// The tool's results through the bridge are those with the software token loaded directly, but for the
// two entries the standard cannot serve (counters without flags, the rename).
TEST_F(BridgeOverSoftToken, ResultsMatchTheSoftwareTokenLoadedDirectly) {
    struct Outcome {
        std::uint8_t changePin = 0, wrongPin = 0, soPin = 0, unblock = 0, init = 0;
        std::string label;
        Listing listing;
    };
    const auto run = [&](const std::string& middleware, const std::string& pfx) {
        testsupport::SoftTokenEnvironment::UseMiddleware(middleware);
        Outcome o;
        TokenContext a, b, c, d;
        Open(a);
        o.changePin = ChangeUserPin(a, U16(kUserPin), U16("user-pin-2"));
        o.wrongPin = ChangeUserPin(a, U16("wrong-pin"), U16("user-pin-3"));
        Open(b);
        o.soPin = ChangeSoPin(b, U16(kSoPin), U16("so-pin-2"));
        Open(c);
        o.unblock = UnblockUserPin(c, U16("so-pin-2"), U16(kUserPin));
        Open(d);
        o.init =
            InitializeToken(d, U16("Re-initialised"), U16("so-pin-2"), U16(kUserPin), 65536, 65536, 5, 3);
        o.label = Label();
        ImportPfx(pfx);
        TokenContext reader;
        Open(reader);
        EXPECT_EQ(LoginUser(reader, U16(kUserPin)), kStatusOk);
        o.listing = ListAll(reader);
        reader.functionList->C_Finalize(nullptr);
        return o;
    };
    const std::string pfx = WritePfx(0, "Same User");
    const std::string token = env.createToken(Settings());
    const Outcome bridged = run(IXA_BRIDGE_PATH, pfx);
    softtoken::RemoveToken(env.directory(), token);
    env.createToken(Settings());
    const Outcome direct = run(testsupport::SoftTokenPath(), pfx);
    testsupport::SoftTokenEnvironment::UseMiddleware(IXA_BRIDGE_PATH);

    EXPECT_EQ(bridged.changePin, direct.changePin);
    EXPECT_EQ(bridged.wrongPin, direct.wrongPin);
    EXPECT_EQ(bridged.soPin, direct.soPin);
    EXPECT_EQ(bridged.unblock, direct.unblock);
    EXPECT_EQ(bridged.init, direct.init);
    EXPECT_EQ(bridged.label, direct.label);
    EXPECT_EQ(bridged.listing.certificateNames, direct.listing.certificateNames);
    EXPECT_EQ(bridged.listing.certificates.size(), 1u);
    EXPECT_EQ(bridged.listing.publicKeys, bridged.listing.certificates);
    EXPECT_EQ(bridged.listing.privateKeys, bridged.listing.certificates);
    EXPECT_EQ(direct.listing.privateKeys, direct.listing.certificates);
}

TEST_F(BridgeOverSoftToken, NamesFollowChangesAndAReadCostsOneModuleCall) {
    UseModule(testsupport::FaultWrapPath());
    testsupport::FaultWrap& wrap = testsupport::FaultWrap::Get();
    wrap.reset();
    env.createToken(Settings());
    TokenContext context, other;
    Open(context);
    ASSERT_EQ(LoginUser(context, U16(kUserPin)), kStatusOk);
    Open(other);
    CheckNamesAndReads(context.functionList, context.session, other.session, wrap);
}

// A module that gives the container name as 2^40 bytes long. The bridge allocates nothing for it and
// answers CKR_DEVICE_ERROR: the object is one the tool cannot read, never one put into the container its
// CKA_ID would name, and ixa-admin lists the token at once without it.
TEST_F(BridgeOverSoftToken, ANameLongerThanTheCapIsUnreadableAndNothingIsAllocatedForIt) {
    UseModule(testsupport::FaultWrapPath());
    testsupport::FaultWrap& wrap = testsupport::FaultWrap::Get();
    wrap.reset();
    env.createToken(Settings());
    ImportPfx(WritePfx(0, "Huge Name"));
    TokenContext context;
    Open(context);
    ASSERT_EQ(LoginUser(context, U16(kUserPin)), kStatusOk);
    CK_FUNCTION_LIST* f = context.functionList;
    const std::vector<CK_OBJECT_HANDLE> certificates =
        testpki::FindObjects(f, context.session, CKO_CERTIFICATE);
    ASSERT_EQ(certificates.size(), 1u);
    const testpki::Bytes id = testpki::ReadAttribute(f, context.session, certificates[0], CKA_ID);
    ASSERT_FALSE(id.empty());
    {
        TokenContext lister;
        Open(lister);
        ASSERT_EQ(LoginUser(lister, U16(kUserPin)), kStatusOk);
        ASSERT_EQ(ListAll(lister).certificates.size(), 1u);
    }

    // Names are kept per session: this one has read none yet.
    constexpr CK_ULONG kHuge = CK_ULONG{1} << 40;
    wrap.clearLog();
    wrap.reportAttributeLength(1, CKA_IXA_CONTAINER_NAME, kHuge, kFaultWrapRepeat);
    CK_ATTRIBUTE name{CKA_IXA_CONTAINER_NAME, nullptr, 0};
    EXPECT_EQ(f->C_GetAttributeValue(context.session, certificates[0], &name, 1), CKR_DEVICE_ERROR);
    // Neither the name the module keeps nor the one CKA_ID stands for finds the object.
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    std::string derived = bridge::NameFromId(std::string(id.begin(), id.end()));
    CK_ATTRIBUTE byId[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_IXA_CONTAINER_NAME, derived.data(), static_cast<CK_ULONG>(derived.size())}};
    ASSERT_EQ(f->C_FindObjectsInit(context.session, byId, 2), CKR_OK);
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 1;
    EXPECT_EQ(f->C_FindObjects(context.session, &found, 1, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(f->C_FindObjectsFinal(context.session), CKR_OK);
    // The listing passes the objects over and says it did not see the whole token.
    ClearCertificateTable();
    ObjectNames names{};
    EXPECT_FALSE(ListCertificates(context, names));
    EXPECT_TRUE(TheCertificateTable().certContainers[0].empty());

    const std::vector<FaultWrapRecord> reads = wrap.records("C_GetAttributeValue");
    ASSERT_FALSE(reads.empty());
    for (const FaultWrapRecord& read : reads) {
        EXPECT_LE(read.value, p11::kLargestAttribute) << "buffer offered at call " << read.sequence;
    }
    wrap.reset();

    // ixa-admin in a process of its own, the wrapper told through its environment.
    const std::string lie =
        "IXA_FAULTWRAP_FAULTS=C_GetAttributeValue:1:length=" + std::to_string(CKA_IXA_CONTAINER_NAME) + "/" +
        std::to_string(kHuge) + ":repeat";
    EXPECT_EQ(Admin("list", lie + " IXA_PIN=" + Quote(kUserPin), "j['ok'], len(j['groups'])"), "True 0");
    EXPECT_EQ(Admin("list", "IXA_PIN=" + Quote(kUserPin), "j['ok'], len(j['groups'])"), "True 1");
}

} // namespace
