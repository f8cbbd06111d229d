/*
 * Converts between UTF-8 and UTF-16, with DecodeOne as the one judge of well-formed UTF-8 and
 * EncodeUtf8 as the one encoder. The converters to UTF-16 share DecodeValid, which stops at the
 * first bad byte, and differ in what they do there: give up, or write one unit for that byte and
 * decode on from the next. In the other direction the LoneSurrogate argument decides whether an
 * unpaired surrogate is replaced or ends the conversion.
 */
#include "base/utf.h"

#include <cstdint>

namespace {

// Returns the bytes used, or 0 when no valid sequence starts here. On 0, cp may hold a half-built
// value, so callers must test the length first.
std::size_t DecodeOne(std::string_view text, std::uint32_t& cp) {
    if (text.empty()) {
        return 0;
    }
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        cp = lead & 0x1F;
        length = 2;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        cp = lead & 0x0F;
        length = 3;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        cp = lead & 0x07;
        length = 4;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (next & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 that a two-byte
    // sequence must reach.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Decodes `text` into `out` up to the first byte where no valid sequence starts; gives that byte's
// offset, or text.size() when all of it decoded.
std::size_t DecodeValid(std::string_view text, std::u16string& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t cp = 0;
        const std::size_t length = DecodeOne(text.substr(i), cp);
        if (length == 0) {
            break;
        }
        // AppendUtf16 checks nothing itself; it relies on DecodeOne having refused surrogates and
        // values above U+10FFFF.
        AppendUtf16(out, cp);
        i += length;
    }
    return i;
}

void Put(std::string& out, char byte) {
    out.push_back(byte);
}

void Put(SecureBytes& out, char byte) {
    out.append(byte);
}

template <class Out> bool EncodeUtf8(std::u16string_view text, Out& out, LoneSurrogate lone) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step of i keeps the
            // low half from being taken for a lone surrogate.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (lone == LoneSurrogate::kRefuse) {
                // The units before this one are already in out, which is why ToUtf8 clears its
                // string on failure.
                return false;
            }
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            Put(out, static_cast<char>(cp));
        } else if (cp < 0x800) {
            Put(out, static_cast<char>(0xC0 | (cp >> 6)));
            Put(out, static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            Put(out, static_cast<char>(0xE0 | (cp >> 12)));
            Put(out, static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            Put(out, static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            Put(out, static_cast<char>(0xF0 | (cp >> 18)));
            Put(out, static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            Put(out, static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            Put(out, static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

} // namespace

std::size_t Utf8SequenceAt(std::string_view text, char32_t& cp) {
    std::uint32_t value = 0;
    const std::size_t length = DecodeOne(text, value);
    cp = length != 0 ? static_cast<char32_t>(value) : U'\0';
    return length;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        // The reverse of the pairing in EncodeUtf8: U+1F600 leaves 0xF600, whose upper bits 0x3D
        // and low ten bits 0x200 give D83D DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t cp = 0;
        const std::size_t length = DecodeOne(text.substr(i), cp);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::u16string Utf8ToUtf16Bytewise(std::string_view text) {
    std::u16string out;
    // Enough for any input: a sequence never gives more units than it has bytes, four bytes giving
    // two.
    out.reserve(text.size());
    std::size_t i = DecodeValid(text, out);
    while (i < text.size()) {
        // Without the step through unsigned char, a signed char would be sign-extended and E2
        // would come out as U+FFE2.
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i])));
        ++i;
        i += DecodeValid(text.substr(i), out);
    }
    return out;
}

std::u16string Utf8ToUtf16Replacing(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = DecodeValid(text, out);
    while (i < text.size()) {
        out.push_back(u'\uFFFD');
        // Only one byte is skipped, so the cut sequence E2 82 before "A" gives two U+FFFD and then
        // "A".
        ++i;
        i += DecodeValid(text.substr(i), out);
    }
    return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text, std::size_t* badOffset) {
    std::u16string out;
    out.reserve(text.size());
    const std::size_t valid = DecodeValid(text, out);
    if (valid < text.size()) {
        // On success badOffset is left untouched, so it means something only when nullopt comes
        // back.
        if (badOffset != nullptr) {
            *badOffset = valid;
        }
        return std::nullopt;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    // Three bytes per unit is the upper bound: a single unit needs at most three, and a pair needs
    // four for its two.
    out.reserve(text.size() * 3);
    AppendUtf8(text, out, LoneSurrogate::kReplace);
    return out;
}

bool ToUtf8(std::u16string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size() * 3);
    if (!AppendUtf8(text, out, LoneSurrogate::kRefuse)) {
        out.clear();
        return false;
    }
    return true;
}

bool AppendUtf8(std::u16string_view text, std::string& out, LoneSurrogate lone) {
    return EncodeUtf8(text, out, lone);
}

bool AppendUtf8(std::u16string_view text, SecureBytes& out, LoneSurrogate lone) {
    return EncodeUtf8(text, out, lone);
}
