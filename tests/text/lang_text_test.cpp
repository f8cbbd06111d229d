#include "base/utf.h"
#include "tests/text/test_environment.h"
#include "text/base64.h"
#include "text/des3.h"
#include "text/lang_file.h"
#include "text/lang_text.h"
#include "text/settings.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

Des3Context& TestKeyContext() {
    static Des3Context des;
    if (!des.ready()) {
        des.SetKey(reinterpret_cast<const unsigned char*>(kTestKey1.data()),
                   reinterpret_cast<const unsigned char*>(kTestKey2.data()));
    }
    return des;
}

std::string Utf16Le(std::u16string_view text) {
    std::string bytes;
    for (const char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

// The ciphertext of raw clear bytes (a whole number of blocks), before Base64.
std::string Encipher(std::string clear) {
    EXPECT_EQ(clear.size() % 8, 0u);
    std::string cipher(clear.size(), '\0');
    for (std::size_t i = 0; i < clear.size(); i += 8) {
        TestKeyContext().CryptBlock(reinterpret_cast<const unsigned char*>(clear.data() + i),
                                    reinterpret_cast<unsigned char*>(cipher.data() + i), 0);
    }
    return cipher;
}

std::string Base64Of(const std::string& bytes) {
    return Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// A language file as the tool writes it: UTF-16LE, zero-filled, enciphered with the test key.
std::string LanguageFile(std::u16string_view clear) {
    return EncipherLanguageText(clear, TestKeyContext());
}

fs::path DefaultFile() {
    return fs::current_path() / "lang" / "quvex_VN.lng";
}

std::u16string Text(std::u16string_view key) {
    return LangText(kLanguageFile, key);
}

std::u16string U16(std::string_view utf8) {
    return Utf8ToUtf16(utf8).value();
}

// The file is named through the setting, so the build's own file beside the test program (found
// when the working folder has none) stays out of the way.
class LangTextTest : public ::testing::Test {
protected:
    LangTextTest() { env.SetEnv("IXA_LANGUAGE_FILE", DefaultFile().string()); }

    TestEnvironment env;
};

TEST_F(LangTextTest, FirstOccurrenceOfTheKeyWins) {
    // "1=" is the tail of "11=": whichever line comes first answers.
    WriteFile(DefaultFile(), LanguageFile(u"11=abc\r\n1=xyz"));
    EXPECT_EQ(Text(u"1="), u"abc");

    ResetLangTextCacheForTests();
    WriteFile(DefaultFile(), LanguageFile(u"1=xyz\r\n11=abc"));
    EXPECT_EQ(Text(u"1="), u"xyz");
    EXPECT_EQ(Text(u"11="), u"abc");
}

TEST_F(LangTextTest, LookupCases) {
    WriteFile(DefaultFile(), LanguageFile(u"\uFEFF1=one\r\n2=a 7=inside\r\n7=seven\r\n90=\r\n91=Giới thiệu"));
    const struct {
        std::u16string_view key;
        std::u16string_view text;
    } cases[] = {
        {u"1=", u"one"},         // a byte-order mark in front disturbs nothing
        {u"7=", u"inside"},      // the key's characters inside an earlier text are found there
        {u"90=", u""},           // a line "90=" right before "\r\n"
        {u"91=", u"Giới thiệu"}, // the last line, without "\r\n", runs to the end
        {u"5=", u""},            // absent
        {u"", u"\uFEFF1=one"},   // the empty key is found at the start
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text(c.key), c.text) << Utf16ToUtf8(c.key);
    }
}

TEST_F(LangTextTest, MissingFileGivesEmptyTextsUntilItAppears) {
    EXPECT_EQ(Text(u"1="), u"");
    EXPECT_FALSE(fs::exists(env.runtime() / "temp.lng"));
    WriteFile(DefaultFile(), LanguageFile(u"1=one"));
    EXPECT_EQ(Text(u"1="), u"one");
}

TEST_F(LangTextTest, FileIsReadOnceForTheWholeRun) {
    WriteFile(DefaultFile(), LanguageFile(u"1=one\r\n2=two"));
    ASSERT_EQ(Text(u"1="), u"one");

    WriteFile(DefaultFile(), LanguageFile(u"1=changed"));
    EXPECT_EQ(Text(u"1="), u"one");
    fs::remove(DefaultFile());
    EXPECT_EQ(Text(u"2="), u"two");
    EXPECT_EQ(LangText(u"lang/other.lng", u"2="), u"two");
}

TEST_F(LangTextTest, TextEndsAtALineBreakInTheBase64Text) {
    // "1=ab" fills the first block exactly; the break after 12 characters leaves one block and a byte.
    std::string file = LanguageFile(u"1=ab\r\n2=cd");
    file.insert(12, "\r\n");
    WriteFile(DefaultFile(), file);
    EXPECT_EQ(Text(u"1="), u"ab");
    EXPECT_EQ(Text(u"2="), u"");
}

TEST_F(LangTextTest, TrailingPartialBlockIsIgnored) {
    // 24 bytes of ciphertext and 3 stray bytes behind them.
    const std::string cipher = Encipher(Utf16Le(u"1=ab\r\n2=cd") + std::string(4, '\0')) + "xyz";
    WriteFile(DefaultFile(), Base64Of(cipher));
    EXPECT_EQ(Text(u"2="), u"cd");
    EXPECT_EQ(ReadFile(env.runtime() / "temp.lng").size(), 24u);
}

TEST_F(LangTextTest, ZeroCharacterEndsTheVisibleText) {
    WriteFile(DefaultFile(), Base64Of(Encipher(Utf16Le(u"1=ab") + std::string(2, '\0') + Utf16Le(u"\r\n2=c") +
                                               std::string(4, '\0'))));
    EXPECT_EQ(Text(u"1="), u"ab");
    EXPECT_EQ(Text(u"2="), u"");
}

TEST_F(LangTextTest, EmptyDecipheredTextLeavesTheCacheEmpty) {
    for (const std::string& empty :
         {std::string(), std::string("QUJD"), Base64Of(Encipher(std::string(8, '\0')))}) {
        WriteFile(DefaultFile(), empty);
        EXPECT_EQ(Text(u"1="), u"");
    }
    WriteFile(DefaultFile(), LanguageFile(u"1=one"));
    EXPECT_EQ(Text(u"1="), u"one");
}

TEST_F(LangTextTest, TemporaryCopyHoldsTheClearBytesForItsOwnerOnly) {
    WriteFile(env.runtime() / "temp.lng", "old content that is longer than the new one, to be cut away");
    fs::permissions(env.runtime() / "temp.lng", fs::perms(0644));
    WriteFile(DefaultFile(), LanguageFile(u"1=one"));

    EXPECT_EQ(Text(u"1="), u"one");
    EXPECT_EQ(ReadFile(env.runtime() / "temp.lng"), Utf16Le(u"1=one") + std::string(6, '\0'));
    struct stat st {};
    ASSERT_EQ(stat((env.runtime() / "temp.lng").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LangTextTest, LinksAtTheTemporaryPathAreRefused) {
    WriteFile(DefaultFile(), LanguageFile(u"1=one"));
    const fs::path victim = env.root() / "victim.txt";
    WriteFile(victim, "keep");
    const fs::path temp = env.runtime() / "temp.lng";

    fs::create_symlink(victim, temp);
    EXPECT_EQ(Text(u"1="), u"");
    fs::remove(temp);
    fs::create_hard_link(victim, temp);
    EXPECT_EQ(Text(u"1="), u"");
    EXPECT_EQ(ReadFile(victim), "keep");

    fs::remove(temp);
    EXPECT_EQ(Text(u"1="), u"one");
}

// The folders under the shared temporary folder that the lookup made for itself.
std::vector<fs::path> PrivateFolders(const fs::path& tmp) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(tmp)) {
        if (entry.path().filename().string().rfind("ixa-admintool.", 0) == 0) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Another user's "temp.lng" in the shared temporary folder once made every text empty. The copy goes
// to the user's runtime directory, or to a folder of its own when that is missing or open to others.
TEST_F(LangTextTest, TemporaryCopyStaysOutOfTheSharedTemporaryFolder) {
    WriteFile(DefaultFile(), LanguageFile(u"1=one"));
    const fs::path shared = env.tmp() / "temp.lng";
    if (geteuid() == 0) {
        WriteFile(shared, "another user's copy");
        ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
    } else {
        fs::create_directory(shared); // a name this user cannot write through either
    }
    const fs::path openRuntime = env.root() / "open-runtime";
    fs::create_directories(openRuntime);
    fs::permissions(openRuntime, fs::perms(0755));

    const struct {
        const char* name;
        std::optional<std::string> runtime;
        bool copyInRuntime;
    } cases[] = {
        {"own runtime directory", env.runtime().string() + "/", true},
        {"no runtime directory", std::nullopt, false},
        {"runtime directory open to others", openRuntime.string(), false},
        {"relative runtime directory", "runtime", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(env.runtime() / "temp.lng");
        env.SetEnv("XDG_RUNTIME_DIR", c.runtime);
        ResetLangTextCacheForTests();
        EXPECT_EQ(Text(u"1="), u"one");
        EXPECT_EQ(fs::exists(env.runtime() / "temp.lng"), c.copyInRuntime);
        EXPECT_FALSE(fs::exists(openRuntime / "temp.lng"));
        const std::vector<fs::path> made = PrivateFolders(env.tmp());
        ASSERT_EQ(made.size(), c.copyInRuntime ? 0u : 1u); // one folder for the whole run
        if (!made.empty()) {
            EXPECT_EQ(fs::status(made[0]).permissions(), fs::perms::owner_all);
            EXPECT_EQ(ReadFile(made[0] / "temp.lng"), Utf16Le(u"1=one") + std::string(6, '\0'));
        }
    }
}

TEST_F(LangTextTest, UnwritableTemporaryFolderGivesEmptyTextsUntilItWorks) {
    WriteFile(DefaultFile(), LanguageFile(u"1=one"));
    env.SetEnv("XDG_RUNTIME_DIR", std::nullopt);
    env.SetEnv("TMPDIR", (env.root() / "missing").string());
    EXPECT_EQ(Text(u"1="), u"");
    env.SetEnv("TMPDIR", env.tmp().string() + "/");
    EXPECT_EQ(Text(u"1="), u"one");
    EXPECT_EQ(PrivateFolders(env.tmp()).size(), 1u);
}

// Whatever lies at the language file's path, the lookup neither blocks, nor reads without end, nor
// throws: the texts are empty, and a proper file put there later is read.
TEST_F(LangTextTest, SomethingOtherThanALanguageFileGivesEmptyTexts) {
    const struct {
        const char* name;
        void (*make)(const fs::path&);
    } cases[] = {
        {"directory", [](const fs::path& p) { fs::create_directories(p); }},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"too large",
         [](const fs::path& p) {
             WriteFile(p, LanguageFile(u"1=one"));
             fs::resize_file(p, kMaxLanguageFileSize + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLangTextCacheForTests();
        fs::create_directories(DefaultFile().parent_path());
        c.make(DefaultFile());
        EXPECT_EQ(Text(u"1="), u"");
        EXPECT_EQ(Text(u"1="), u"");
        fs::remove_all(DefaultFile());
        WriteFile(DefaultFile(), LanguageFile(u"1=one"));
        EXPECT_EQ(Text(u"1="), u"one");
        fs::remove(DefaultFile());
    }
}

// A file without a usable text is read once; only a change of the file makes the lookup read it again.
TEST_F(LangTextTest, FileWithoutTextIsNotReadAgainUntilItChanges) {
    const std::string good = LanguageFile(u"1=one");
    WriteFile(DefaultFile(), std::string(good.size(), '!')); // no Base64 at all
    EXPECT_EQ(Text(u"1="), u"");
    const auto written = fs::last_write_time(DefaultFile());

    // Rewritten in place with the same size and time: taken as unchanged, so not read.
    WriteFile(DefaultFile(), good);
    fs::last_write_time(DefaultFile(), written);
    EXPECT_EQ(Text(u"1="), u"");

    fs::last_write_time(DefaultFile(), written + std::chrono::seconds(1));
    EXPECT_EQ(Text(u"1="), u"one");
}

TEST_F(LangTextTest, LanguageFileSettingReplacesTheSearch) {
    WriteFile(DefaultFile(), LanguageFile(u"1=from the working folder"));
    const fs::path chosen = env.root() / "chosen.lng";
    env.SetEnv("IXA_LANGUAGE_FILE", chosen.string());
    EXPECT_EQ(Text(u"1="), u"");
    WriteFile(chosen, LanguageFile(u"1=chosen"));
    EXPECT_EQ(Text(u"1="), u"chosen");
}

TEST_F(LangTextTest, WorkingFolderIsSearchedFirst) {
    env.SetEnv("IXA_LANGUAGE_FILE", std::nullopt);
    WriteFile(DefaultFile(), LanguageFile(u"1=from the working folder"));
    EXPECT_EQ(Text(u"1="), u"from the working folder");
}

TEST_F(LangTextTest, SearchGoesFromTheWorkingFolderToTheProgramAndDataFolders) {
    const std::vector<std::string> candidates = LanguageFileCandidates("lang/quvex_VN.lng");
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates[0], "lang/quvex_VN.lng");
    const fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(fs::path(candidates[1]), exeDir / "lang/quvex_VN.lng");
    // The installed layout: <prefix>/bin/program and <prefix>/share/ixa-admintool/lang/.
    EXPECT_EQ(fs::path(candidates[2]), exeDir / IXA_DATA_DIR_FROM_BIN / "lang/quvex_VN.lng");
    EXPECT_EQ(LanguageFileCandidates("/abs/x.lng"), std::vector<std::string>{"/abs/x.lng"});
}

// The file the build makes lies beside the test program and carries the built-in key.
TEST_F(LangTextTest, BuiltFileBesideTheProgramIsFoundWithTheBuiltInKey) {
    env.SetEnv("IXA_LANGUAGE_FILE", std::nullopt);
    env.SetEnv("IXA_PROGRAM_KEY1", std::nullopt);
    env.SetEnv("IXA_PROGRAM_KEY2", std::nullopt);
    std::ifstream source(IXA_LANG_SOURCE);
    std::string expected;
    for (std::string line; std::getline(source, line);) {
        if (line.rfind("90=", 0) == 0) {
            expected = line.substr(3);
        }
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Utf16ToUtf8(Text(u"90=")), expected);
}

TEST_F(LangTextTest, ConcurrentFirstLookupsAllSeeTheText) {
    WriteFile(DefaultFile(), LanguageFile(u"1=one\r\n2=two\r\n3=three"));
    std::vector<std::u16string> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] { results[i] = Text(i % 2 == 0 ? u"2=" : u"3="); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i], i % 2 == 0 ? u"two" : u"three");
    }
}

// The index answers as the search over the text for every key of up to three digits, with and without
// leading zeros, on a text where keys hide inside longer numbers and inside values, and on the texts
// the program ships.
TEST(LangFile, TheIndexAnswersAsTheSearch) {
    std::u16string shipped;
    {
        std::ifstream source(IXA_LANG_SOURCE, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
        shipped = U16(bytes);
    }
    ASSERT_FALSE(shipped.empty());
    const std::u16string texts[] = {
        u"41=forty-one\r\n1=one\r\n2=a 7=inside\r\n7=seven\r\n007=bond\r\n90=\r\n=bare\r\n"
        u"123456789012=long\r\n5=x=y\r\n6=last",
        shipped,
    };
    for (const std::u16string& text : texts) {
        const LangTextIndex index(text);
        for (int width = 1; width <= 3; ++width) {
            for (int n = 0; n < 1000; ++n) {
                std::string digits = std::to_string(n);
                if (digits.size() > static_cast<std::size_t>(width)) {
                    continue;
                }
                digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
                const std::u16string key = U16(digits + "=");
                ASSERT_EQ(index.Find(key), FindKeyText(text, key)) << digits;
            }
        }
        for (const std::u16string_view key : {u"", u"=", u"bare", u"\r\n", u"3456789012=", u"123456789012=",
                                                 u"1=one", u"x="}) {
            EXPECT_EQ(index.Find(key), FindKeyText(text, key)) << Utf16ToUtf8(key);
        }
    }
}

TEST(LangFile, OddLastByteIsDroppedAndZeroEndsTheText) {
    EXPECT_EQ(ClearTextFromBytes(std::string("a\0b\0c", 5)), u"ab");
    EXPECT_EQ(ClearTextFromBytes(std::string("a\0\0\0b\0", 6)), u"a");
    EXPECT_EQ(ClearTextFromBytes(std::string("\xA1\x1E", 2)), u"\u1EA1");
}

TEST(LangFile, EncipheredTextIsOneUnbrokenBase64TextOfWholeBlocks) {
    const std::u16string clear = U16("1=Đổi mã PIN\r\n2=x");
    const std::string file = LanguageFile(clear);
    EXPECT_EQ(file.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    const std::string bytes = DecipherLanguageFile(file, TestKeyContext());
    EXPECT_EQ(bytes.size() % 8, 0u);
    EXPECT_EQ(bytes.substr(0, clear.size() * 2), Utf16Le(clear));
    EXPECT_EQ(bytes.substr(clear.size() * 2), std::string(bytes.size() - clear.size() * 2, '\0'));
}

} // namespace

// The language setting picks the shipped file, the environment overrides the settings file, a file
// named outright wins over both, and an unknown language is kept to be reported while Vietnamese shows.
TEST_F(LangTextTest, LanguageSettingEnvironmentAndFileChooseTheTexts) {
    WriteFile(DefaultFile(), LanguageFile(u"1=một"));
    WriteFile(fs::current_path() / "lang" / "quvex_EN.lng", LanguageFile(u"1=one"));
    const fs::path other = env.work() / "other.lng";
    WriteFile(other, LanguageFile(u"1=other"));
    const fs::path ini = env.config() / "ixa-admintool" / "settings.ini";
    const struct {
        const char* settings;
        std::optional<std::string> language; // IXA_LANGUAGE
        std::optional<std::string> file;     // IXA_LANGUAGE_FILE
        const char* expected;
        const char* unknown;
    } cases[] = {
        {"", std::nullopt, std::nullopt, "một", ""},
        {"language = en\n", std::nullopt, std::nullopt, "one", ""},
        {"language = en\n", "vi", std::nullopt, "một", ""},
        {"", "en", std::nullopt, "one", ""},
        {"language = en\n", "en", other.string(), "other", ""},
        {"language = fr\n", std::nullopt, std::nullopt, "một", "fr"},
        {"language = en\n", "", std::nullopt, "một", "(empty)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.settings) + " IXA_LANGUAGE=" + c.language.value_or("(unset)"));
        WriteFile(ini, c.settings);
        env.SetEnv("IXA_LANGUAGE", c.language);
        env.SetEnv("IXA_LANGUAGE_FILE", c.file);
        ResetLangTextCacheForTests();
        EXPECT_EQ(Utf16ToUtf8(LangText(LangKey::kManageToken)), c.expected);
        EXPECT_EQ(CurrentSettings().unknownLanguage, c.unknown);
        EXPECT_EQ(CurrentSettings().problems.size(), std::string_view(c.unknown).empty() ? 0u : 1u);
    }
}
