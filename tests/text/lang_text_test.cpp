#include "base64.h"
#include "des3.h"
#include "lang_file.h"
#include "lang_text.h"
#include "test_environment.h"
#include "utf.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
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
    EXPECT_FALSE(fs::exists(env.tmp() / "temp.lng"));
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
    EXPECT_EQ(ReadFile(env.tmp() / "temp.lng").size(), 24u);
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
    WriteFile(env.tmp() / "temp.lng", "old content that is longer than the new one, to be cut away");
    fs::permissions(env.tmp() / "temp.lng", fs::perms(0644));
    WriteFile(DefaultFile(), LanguageFile(u"1=one"));

    EXPECT_EQ(Text(u"1="), u"one");
    EXPECT_EQ(ReadFile(env.tmp() / "temp.lng"), Utf16Le(u"1=one") + std::string(6, '\0'));
    struct stat st {};
    ASSERT_EQ(stat((env.tmp() / "temp.lng").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LangTextTest, LinksAtTheTemporaryPathAreRefused) {
    WriteFile(DefaultFile(), LanguageFile(u"1=one"));
    const fs::path victim = env.root() / "victim.txt";
    WriteFile(victim, "keep");
    const fs::path temp = env.tmp() / "temp.lng";

    fs::create_symlink(victim, temp);
    EXPECT_EQ(Text(u"1="), u"");
    fs::remove(temp);
    fs::create_hard_link(victim, temp);
    EXPECT_EQ(Text(u"1="), u"");
    EXPECT_EQ(ReadFile(victim), "keep");

    fs::remove(temp);
    EXPECT_EQ(Text(u"1="), u"one");
}

TEST_F(LangTextTest, UnwritableTemporaryFolderGivesEmptyTextsUntilItWorks) {
    WriteFile(DefaultFile(), LanguageFile(u"1=one"));
    env.SetEnv("TMPDIR", (env.root() / "missing").string());
    EXPECT_EQ(Text(u"1="), u"");
    env.SetEnv("TMPDIR", env.tmp().string() + "/");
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
    EXPECT_EQ(fs::path(candidates[1]),
              fs::read_symlink("/proc/self/exe").parent_path() / "lang/quvex_VN.lng");
    EXPECT_EQ(candidates[2], IXA_DATA_DIR "/lang/quvex_VN.lng");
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
