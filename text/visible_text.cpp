#include "text/visible_text.h"

#include "base/utf.h"

namespace {

bool IsControl(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

template <class Char> void AppendEscape(std::basic_string<Char>& out, char32_t value, bool asByte) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += Char('\\');
    out += Char(asByte ? 'x' : 'u');
    for (int shift = asByte ? 4 : 12; shift >= 0; shift -= 4) {
        out += Char(kHex[(value >> shift) & 0xF]);
    }
}

// DEL and C0 are one byte in either encoding; C1 and lone surrogates are named by their code point.
template <class Char> void AppendControl(std::basic_string<Char>& out, char32_t cp) {
    AppendEscape(out, cp, cp <= 0x7F);
}

std::u16string Visible(std::u16string_view text, bool keepLineFeeds) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            out += unit;
            out += text[++i];
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendEscape(out, unit, false);
        } else if (IsControl(unit) && !(keepLineFeeds && unit == u'\n')) {
            AppendControl(out, unit);
        } else {
            out += unit;
        }
    }
    return out;
}

} // namespace

std::string VisibleText(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp = 0;
        const std::size_t length = Utf8SequenceAt(utf8.substr(i), cp);
        if (length == 0) {
            AppendEscape(out, static_cast<unsigned char>(utf8[i]), true);
            ++i;
            continue;
        }
        if (IsControl(cp)) {
            AppendControl(out, cp);
        } else {
            out.append(utf8.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::u16string VisibleText(std::u16string_view text) {
    return Visible(text, false);
}

std::u16string VisibleLines(std::u16string_view text) {
    return Visible(text, true);
}
