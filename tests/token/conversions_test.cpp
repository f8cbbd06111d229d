// The pure parts of the token layer: text conversions, the status mapping and the digit test.
#include "token/conversions.h"
#include "token/operations.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(Latin1Conversion, MapsEachUnitUpToFfToItsByte) {
    SecureBytes out;
    ASSERT_TRUE(ToLatin1(u"P\u00e4ss w\u00f6rd\u00ff\u0001", out));
    EXPECT_EQ(out.view(), std::string_view("P\xe4ss w\xf6rd\xff\x01"));
    EXPECT_EQ(out.c_str()[out.size()], '\0');
}

TEST(Latin1Conversion, EmptyTextIsOneZeroByte) {
    SecureBytes out("left over");
    ASSERT_TRUE(ToLatin1(u"", out));
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(out.c_str()[0], '\0');
}

TEST(Latin1Conversion, RefusesAnythingAboveFf) {
    for (const std::u16string_view text : {u"\u0100", u"abc\u0111", u"\u20ac1234", u"12\U0001F600"}) {
        SecureBytes out("left over");
        EXPECT_FALSE(ToLatin1(text, out));
        EXPECT_TRUE(out.empty()) << "nothing half-converted is kept";
        EXPECT_FALSE(IsLatin1(text));
    }
}

TEST(Utf8Conversion, EncodesEveryPlane) {
    std::string out;
    ASSERT_TRUE(ToUtf8(u"A\u00e9\u1ec7\U0001F600", out));
    EXPECT_EQ(out, "A\xc3\xa9\xe1\xbb\x87\xf0\x9f\x98\x80");
}

TEST(Utf8Conversion, RefusesUnpairedSurrogates) {
    for (const std::u16string& text :
         {std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xDC00)),
          std::u16string({u'a', char16_t(0xD83D), u'b'})}) {
        std::string out = "left over";
        EXPECT_FALSE(ToUtf8(text, out));
        EXPECT_TRUE(out.empty());
    }
}

TEST(StatusFromRv, PassesLowByteOnButNeverReadsAsSuccessOrRefusal) {
    const struct {
        CK_RV rv;
        TokenStatus status;
    } cases[] = {
        {CKR_OK, 0},
        {CKR_PIN_INCORRECT, 0xA0},
        {CKR_PIN_LEN_RANGE, 0xA2},
        {CKR_PIN_LOCKED, 0xA4},
        {CKR_GENERAL_ERROR, 0x05},
        {CKR_USER_NOT_LOGGED_IN, 0x01},                   // 0x101: cut to its low byte
        {CKR_FUNCTION_REJECTED, kStatusOtherFailure},     // 0x200: low byte 0 must not read as success
        {CKR_VENDOR_DEFINED, kStatusOtherFailure},        // 0x80000000
        {CKR_VENDOR_DEFINED | 0xFF, kStatusOtherFailure}, // would read as "text refused"
        {0xFF, kStatusOtherFailure},
        {CKR_VENDOR_DEFINED | 0x42, 0x42},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusFromRv(c.rv), c.status) << std::hex << "rv 0x" << c.rv;
    }
}

TEST(IsDecimalDigits, AcceptsOnlyDigitsAndTheEmptyText) {
    const struct {
        const char* text;
        bool digits;
    } cases[] = {
        {"", true},    {"0", true},   {"007", true}, {"8", true},   {"2147483648", true}, {"-1", false},
        {"+1", false}, {" 8", false}, {"8 ", false}, {"1a", false}, {"x", false},         {"1.5", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsDecimalDigits(std::string_view(c.text)), c.digits) << '"' << c.text << '"';
        const std::string narrow(c.text);
        EXPECT_EQ(IsDecimalDigits(std::u16string(narrow.begin(), narrow.end())), c.digits)
            << '"' << c.text << '"';
    }
    EXPECT_FALSE(IsDecimalDigits(u"\u0661")) << "Arabic-Indic digit one is not a decimal digit here";
}

} // namespace
