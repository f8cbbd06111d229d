// Hostile files: each is refused in so many words, without reading it whole and without a crash.
// Files of 100 MB are sparse, so they cost no disk; a reader that read them whole would show in the
// process's peak memory, which is checked around each refusal.
#include "base/regular_file.h"
#include "csp/install_certificate.h"
#include "csp/pfx_import.h"
#include "softtoken/admin.h"
#include "tests/support/test_pki.h"
#include "tests/token/token_fixture.h"
#include "text/lang_file.h"
#include "text/lang_text.h"
#include "text/settings.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kHuge = std::uintmax_t{100} << 20;

// A file of 100 MB that starts with `head` and is a hole after it.
void MakeHuge(const std::string& path, const std::string& head) {
    testpki::WriteFile(path, head);
    fs::resize_file(path, kHuge);
}

long PeakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs `refuse` and checks that the process's peak memory grew by far less than the file's size.
template <class Action> void WithinMemory(Action refuse) {
    const long before = PeakKilobytes();
    refuse();
    EXPECT_LT(PeakKilobytes() - before, 32 * 1024) << "kilobytes more at the peak";
}

class HostileFilesTest : public tokentest::TokenTest {
protected:
    std::string File(const std::string& name) const { return files.path() + "/" + name; }
    testsupport::TempDirectory files;
};

TEST_F(HostileFilesTest, AHugeLanguageFileGivesNoTextAndIsNeverReadWhole) {
    const std::string path = File("quvex_VN.lng");
    MakeHuge(path, "90=Ixa\n");
    setenv("IXA_LANGUAGE_FILE", path.c_str(), 1);
    ReloadSettings();
    ResetLangTextCacheForTests();
    WithinMemory([&] { EXPECT_EQ(LangText(kLanguageFile, u"90="), u""); });

    const FileReadResult read = ReadRegularFile(path, kMaxLanguageFileSize);
    EXPECT_EQ(read.status, FileReadResult::Status::TooLarge);
    EXPECT_TRUE(read.bytes.empty());
    EXPECT_EQ(DescribeReadFailure(read, kMaxLanguageFileSize),
              "larger than " + std::to_string(kMaxLanguageFileSize) + " bytes");
    unsetenv("IXA_LANGUAGE_FILE");
    ReloadSettings();
    ResetLangTextCacheForTests();
}

TEST_F(HostileFilesTest, HugeCertificateAndPfxFilesAreRefusedBeforeTheTokenIsAsked) {
    env.createToken(tokentest::DefaultTokenSettings());
    TokenContext context;
    Open(context);
    ASSERT_EQ(LoginUser(context, tokentest::U16(tokentest::kUserPin)), kStatusOk);
    const testpki::KeyPtr key = testpki::PoolRsaKey(0);
    const testpki::CertPtr cert = testpki::MakeCertificate(key.get(), "Huge");

    const std::string cer = File("huge.cer");
    MakeHuge(cer, testpki::Pem(cert.get()));
    wrap.clearLog();
    WithinMemory([&] { EXPECT_EQ(InstallCertificateFile(cer, context), kInstallUnreadable); });
    EXPECT_EQ(wrap.calls("C_CreateObject"), 0u);

    const testpki::Bytes pfx = testpki::Pkcs12(key.get(), cert.get(), {}, "pass");
    const std::string p12 = File("huge.pfx");
    MakeHuge(p12, std::string(pfx.begin(), pfx.end()));
    std::string text;
    std::uint32_t code = 0;
    wrap.clearLog();
    WithinMemory([&] {
        EXPECT_FALSE(ImportPfxToToken(text, code, tokentest::U16(tokentest::kUserPin), p12, u"pass"));
    });
    EXPECT_EQ(wrap.calls("C_Login"), 0u);
    EXPECT_EQ(wrap.calls("C_CreateObject"), 0u);
}

// A token file or journal that is a link, or that another user owns, is a token that cannot be used: it is
// named with the reason and never read.
TEST_F(HostileFilesTest, TokenFilesThatAreLinksOrSomeoneElsesAreRefused) {
    struct Case {
        const char* what;
        const char* file;
        bool needsRoot;
        void (*make)(const std::string& path, const std::string& elsewhere);
        const char* reason;
    };
    const auto link = [](const std::string& path, const std::string& elsewhere) {
        fs::copy_file(path, elsewhere);
        fs::remove(path);
        fs::create_symlink(elsewhere, path);
    };
    const auto foreign = [](const std::string& path, const std::string&) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    };
    const Case cases[] = {
        {"a link to a good token file", ".token", false, link, "is a link"},
        {"a file of another user", ".token", true, foreign, "belongs to another user"},
        {"a journal that is a link", ".journal", false, link, "is a link"},
        {"a journal of another user", ".journal", true, foreign, "belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.what);
            continue;
        }
        for (const softtoken::TokenSummary& token : softtoken::ListTokens(env.directory())) {
            softtoken::RemoveToken(env.directory(), token.id);
        }
        const std::string id = env.createToken(tokentest::DefaultTokenSettings());
        const std::string path = env.directory() + "/" + id + c.file;
        if (!fs::exists(path)) {
            std::ofstream(path) << "a journal";
        }
        c.make(path, File(id + ".elsewhere"));

        const std::vector<softtoken::TokenSummary> tokens = softtoken::ListTokens(env.directory());
        ASSERT_EQ(tokens.size(), 1u);
        EXPECT_NE(tokens[0].problem.find(c.reason), std::string::npos) << tokens[0].problem;

        // The module offers no token from it, and neither fails nor hangs.
        CK_FUNCTION_LIST* f = env.functions();
        f->C_Finalize(nullptr);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        ASSERT_EQ(f->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
        CK_TOKEN_INFO info{};
        EXPECT_TRUE(count == 0 || f->C_GetTokenInfo(slot, &info) != CKR_OK);
        f->C_Finalize(nullptr);
    }
}

TEST_F(HostileFilesTest, ASettingsFileOfBinaryJunkLeavesTheDefaults) {
    const fs::path folder = fs::path(files.path()) / "ixa-admintool";
    fs::create_directories(folder);
    std::mt19937 random(7);
    std::string junk(64 * 1024, '\0');
    std::generate(junk.begin(), junk.end(), [&] { return static_cast<char>(random()); });
    // Key-like fragments among the junk: lines with NULs, invalid UTF-8 and no end.
    junk += std::string_view("\nmiddleware\0=lib\xff\xfe.so\nprogram_key1=\x80\x81\x82\n=\n[\n", 43);
    junk += std::string(8192, 'x');
    testpki::WriteFile((folder / "settings.ini").string(), junk);
    setenv("XDG_CONFIG_HOME", files.path().c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (files.path() + "/none").c_str(), 1);
    unsetenv("IXA_MIDDLEWARE");
    for (const char* name : {"IXA_LANGUAGE_FILE", "IXA_PROGRAM_KEY1", "IXA_PROGRAM_KEY2", "IXA_DEFAULT_PIN",
                             "IXA_DEFAULT_SO_PIN", "IXA_ALL_PAGES"}) {
        unsetenv(name);
    }

    const Settings defaults = Settings::Defaults();
    Settings loaded;
    WithinMemory([&] { loaded = Settings::Load(); });
    EXPECT_EQ(loaded.middleware, defaults.middleware);
    // Compared without printing: the key halves are secrets.
    EXPECT_TRUE(loaded.programKey1 == defaults.programKey1);
    EXPECT_TRUE(loaded.programKey2 == defaults.programKey2);

    // The same file at 100 MB is left out, and named.
    MakeHuge((folder / "settings.ini").string(), junk);
    WithinMemory([&] { loaded = Settings::Load(); });
    EXPECT_EQ(loaded.middleware, defaults.middleware);
    ASSERT_EQ(loaded.problems.size(), 1u);
    EXPECT_NE(loaded.problems[0].find("settings.ini"), std::string::npos) << loaded.problems[0];
    unsetenv("XDG_CONFIG_DIRS");
}

} // namespace
