#include "base/utf.h"
#include "text/visible_text.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using namespace std::string_literals;

// Names as a token or a certificate may hold them, and how a terminal or a widget gets to show them.
TEST(VisibleText, ControlsAndStrayBytesBecomeEscapesAndTextStays) {
    const struct {
        const char* what;
        std::string name;
        std::string shown;
    } cases[] = {
        {"empty", "", ""},
        {"Vietnamese", "Nguyễn Văn An - Phòng kế toán", "Nguyễn Văn An - Phòng kế toán"},
        {"four-byte character", "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
        {"no-break space after the C1 range", "a\xC2\xA0z", "a\xC2\xA0z"},
        {"backslash", "DOMAIN\\user", "DOMAIN\\user"},
        {"ESC clearing the screen", "a\x1b[2Jb", "a\\x1b[2Jb"},
        {"newline forging a line", "Evil\nsha1: 00", "Evil\\x0asha1: 00"},
        {"carriage return and tab", "a\rb\tc", "a\\x0db\\x09c"},
        {"NUL", "ab\0cd"s, "ab\\x00cd"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 NEL and CSI",
         "a\xC2\x85"
         "b\xC2\x9B",
         "a\\u0085b\\u009b"},
        {"0xFF and 0xFE",
         "a\xFF\xFE"
         "b",
         "a\\xff\\xfeb"},
        {"stray continuation byte", "\x80z", "\\x80z"},
        {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
        {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"sequence cut by the end", "A\xE1\xBB", "A\\xe1\\xbb"},
        {"sequence cut by a character",
         "\xE1\xBB"
         "A",
         "\\xe1\\xbbA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VisibleText(c.name), c.shown);
        // The window's UTF-16 text of a well-formed name shows the same.
        if (const auto u16 = Utf8ToUtf16(c.name)) {
            EXPECT_EQ(Utf16ToUtf8(VisibleText(*u16)), c.shown);
        }
    }
}

TEST(VisibleText, Utf16NamesSurrogatesThatAreNotPairsAndLinesKeepTheirBreaks) {
    const std::u16string lone = {u'a', char16_t(0xD83D), u'b', char16_t(0xDE00)};
    EXPECT_EQ(VisibleText(lone), u"a\\ud83db\\ude00");
    const std::u16string pair = {char16_t(0xD83D), char16_t(0xDE00)};
    EXPECT_EQ(VisibleText(pair), pair);

    EXPECT_EQ(VisibleLines(u"CN = a\x1b\nO = b\r\n"), u"CN = a\\x1b\nO = b\\x0d\n");
    EXPECT_EQ(VisibleText(u"CN = a\nO = b"), u"CN = a\\x0aO = b");
}

} // namespace
