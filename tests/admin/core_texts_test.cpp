// The texts both front ends write the same way: numbers filled into language-file texts, the token's
// fields, and the outcome of a PIN outside the token's limits.
#include "admin/outcome.h"
#include "admin/pin_rules.h"
#include "admin/token_texts.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Every row gets the same two values, 4 and 16, so the expected text shows which placeholder took
// which. Length modifiers change nothing, while width and flags count: "[%3u|%-3u]" pads 4 on the
// left and 16 on the right.
TEST(FormatTwoNumbers, FillsTheIntegerPlaceholdersInOrder) {
    const struct {
        const char16_t* format;
        const char16_t* expected;
    } kCases[] = {
        {u"từ %u đến %u ký tự", u"từ 4 đến 16 ký tự"},
        {u"%lu-%llu", u"4-16"},
        {u"%d/%i", u"4/16"},
        {u"%zu %hu", u"4 16"},
        {u"[%3u|%-3u]", u"[  4|16 ]"},
        {u"%03u", u"004"},
        {u"100%% của %u..%u", u"100% của 4..16"},
        {u"no placeholders", u"no placeholders"},
        {u"%u", u"4"},
        // The text comes from a file: nothing but integers is read from the values, and nothing more
        // than two of them.
        {u"%s %n %u %x %u %u", u"%s %n 4 %x 16 %u"},
        {u"ends with %", u"ends with %"},
        {u"ends with %l", u"ends with %l"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(FormatTwoNumbers(c.format, 4, 16), std::u16string(c.expected)) << "case " << &c - kCases;
    }
}

// The limits travel in numbers with the minimum first, so the first placeholder of the text gets 6
// and the second 12.
TEST(PinLengthOutcome, CarriesTheTokensLimitsForItsText) {
    CK_TOKEN_INFO info{};
    info.ulMinPinLen = 6;
    info.ulMaxPinLen = 12;
    const Outcome outcome = PinLengthOutcome(info);
    EXPECT_EQ(outcome.key, LangKey::kPinLength);
    EXPECT_EQ(outcome.kind, OutcomeKind::kRefused);
    ASSERT_EQ(outcome.numbers.size(), 2u);
    EXPECT_EQ(outcome.numbers[0], 6u);
    EXPECT_EQ(outcome.numbers[1], 12u);

    // Both limits are inclusive. One length outside them fails the whole list, as 13 does although
    // 6 fits.
    EXPECT_TRUE(AllFitPinLimits(info, {6, 12, 9}));
    EXPECT_FALSE(AllFitPinLimits(info, {6, 13}));
    EXPECT_FALSE(FitsPinLimits(info, 5));
}

// Blanks go in first, as PKCS #11 pads its fields, then the bytes over them. No terminator is
// written, so 32 bytes fill a label to its very end.
template <std::size_t N> void Fill(CK_UTF8CHAR (&field)[N], std::string_view bytes) {
    std::memset(field, ' ', N);
    std::memcpy(field, bytes.data(), std::min(N, bytes.size()));
}

// A character cut off by the end of the field disappears: 30 letters and two of its three bytes
// show 30 letters. The stray 0xFF in the middle becomes U+FFFD instead.
TEST(TokenTexts, TheLabelShowsItsSignificantBytes) {
    const struct {
        const char* what;
        std::string bytes; // written over a field of blanks
        std::u16string shown;
    } kCases[] = {
        {"blank padded", "Office 12", u"Office 12"},
        {"Vietnamese",
         "Token c\xE1\xBB\xA7"
         "a An",
         u"Token của An"},
        {"blanks only keep the first", "", u" "},
        {"cut at a NUL after the blanks are trimmed", std::string("A \0xyz", 6), u"A "},
        {"a stray byte",
         "A\xFF"
         "B",
         u"A\uFFFDB"},
        {"a character cut by the end of the field", std::string(30, 'x') + "\xE1\xBB",
         std::u16string(30, u'x')},
        {"all 32 bytes", std::string(32, 'L'), std::u16string(32, u'L')},
    };
    for (const auto& c : kCases) {
        CK_UTF8CHAR label[32];
        Fill(label, c.bytes);
        EXPECT_EQ(TokenLabelText(label), c.shown) << c.what;
    }
}

// Unlike a label, the serial is not trimmed: six characters leave ten blanks in the 16-byte field.
TEST(TokenTexts, TheSerialKeepsItsBlanksAndStopsAtANul) {
    CK_CHAR serial[16];
    Fill(serial, "SN0042");
    EXPECT_EQ(SerialNumberText(serial), u"SN0042          ");
    Fill(serial, std::string("SN\0rest", 7));
    EXPECT_EQ(SerialNumberText(serial), u"SN");
}

TEST(TokenTexts, CountsAreSigned32BitAndVersionsMajorDotMinor) {
    EXPECT_EQ(SignedCountText(CK_UNAVAILABLE_INFORMATION), u"-1");
    // The constant has all bits set, so its low 32 bits read as -1 and two of them add up to -2.
    EXPECT_EQ(SignedSumText(CK_UNAVAILABLE_INFORMATION, CK_UNAVAILABLE_INFORMATION), u"-2");
    EXPECT_EQ(SignedSum(32768, 65536), 98304);
    EXPECT_EQ(VersionText(CK_VERSION{1, 5}), u"1.5");
    EXPECT_EQ(VersionText(CK_VERSION{2, 10}), u"2.10");
}

} // namespace
