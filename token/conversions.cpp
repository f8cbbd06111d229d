/*
 * Turns UTF-16 text into Latin-1 or UTF-8 bytes; both conversions empty the output first and
 * refuse text they cannot represent exactly, so false leaves it empty, never cut short.
 */
#include "token/conversions.h"

#include <algorithm>

bool IsLatin1(std::u16string_view text) {
    return std::all_of(text.begin(), text.end(), [](char16_t unit) { return unit <= 0xFF; });
}

bool ToLatin1(std::u16string_view text, SecureBytes& out) {
    out.clear();
    if (!IsLatin1(text)) {
        return false;
    }
    // Sized once, filled in place: no intermediate buffer ever holds the secret.
    out = SecureBytes(std::string(text.size(), '\0'));
    char* bytes = out.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The check above holds each unit to 0xFF at most, so narrowing loses nothing: 0x00E9
        // becomes byte 0xE9.
        bytes[i] = static_cast<char>(static_cast<unsigned char>(text[i]));
    }
    return true;
}

bool ToUtf8(std::u16string_view text, std::string& out) {
    out.clear();
    std::string result;
    // Three bytes per unit is the ceiling: a surrogate pair takes four for its two units.
    result.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return false;
            }
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
            // written below as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            // A valid pair's low half was skipped with its high one, so this one stands alone.
            return false;
        }
        if (c < 0x80) {
            result += static_cast<char>(c);
        } else if (c < 0x800) {
            result += static_cast<char>(0xC0 | (c >> 6));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            result += static_cast<char>(0xE0 | (c >> 12));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            result += static_cast<char>(0xF0 | (c >> 18));
            result += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out = std::move(result);
    return true;
}
