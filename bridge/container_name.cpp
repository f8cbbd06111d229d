#include "bridge/container_name.h"

#include "base/utf.h"

#include <cstdio>

namespace bridge {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::string_view kShortIdPrefix = "ID:";

bool IsUpperHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool AllUpperHex(std::string_view s) {
    for (const char c : s) {
        if (!IsUpperHexDigit(c)) {
            return false;
        }
    }
    return true;
}

int HexValue(char c) {
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

std::string Hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0x0F];
    }
    return out;
}

// The hex digits of a name in hex form, or nothing when the name is not in hex form.
std::optional<std::string_view> HexDigitsOf(std::string_view name) {
    if (name.starts_with(kShortIdPrefix)) {
        const std::string_view digits = name.substr(kShortIdPrefix.size());
        if ((digits.size() == 2 || digits.size() == 4) && AllUpperHex(digits)) {
            return digits;
        }
        return std::nullopt;
    }
    if (name.size() >= 6 && name.size() % 2 == 0 && AllUpperHex(name)) {
        return name;
    }
    return std::nullopt;
}

// Well-formed UTF-8 of at least kMinNameLength characters without control characters.
bool IsPrintableText(std::string_view s) {
    if (!IsValidUtf8(s)) {
        return false;
    }
    std::size_t characters = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) {
            return false;
        }
        // C1 controls are U+0080..U+009F: 0xC2 followed by 0x80..0x9F.
        if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            return false;
        }
        if ((b & 0xC0) != 0x80) {
            ++characters;
        }
    }
    return characters >= kMinNameLength;
}

std::string HexName(std::string_view bytes) {
    return bytes.size() < 3 ? std::string(kShortIdPrefix) + Hex(bytes) : Hex(bytes);
}

} // namespace

std::string NameFromId(std::string_view id) {
    if (IsPrintableText(id) && !HexDigitsOf(id)) {
        return std::string(id);
    }
    return HexName(id);
}

std::optional<std::string> IdFromName(std::string_view name) {
    if (const auto digits = HexDigitsOf(name)) {
        std::string id;
        for (std::size_t i = 0; i < digits->size(); i += 2) {
            id += static_cast<char>(HexValue((*digits)[i]) * 16 + HexValue((*digits)[i + 1]));
        }
        return id;
    }
    if (IsPrintableText(name)) {
        return std::string(name);
    }
    return std::nullopt;
}

std::string NameFromLabel(std::string_view label) {
    std::string padded(label);
    if (IsValidUtf8(label)) {
        // Filled up to the length at which IsPrintableText counts characters, not bytes.
        std::size_t characters = 0;
        for (const char c : label) {
            characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }
        if (characters < kMinNameLength) {
            padded.append(kMinNameLength - characters, '_');
        }
        if (IsPrintableText(padded)) {
            return padded;
        }
    }
    return HexName(label);
}

std::string NameFromHandle(CK_OBJECT_HANDLE object) {
    char text[2 + 2 * sizeof(CK_OBJECT_HANDLE)];
    std::snprintf(text, sizeof text, "#%04lX", static_cast<unsigned long>(object));
    return text;
}

} // namespace bridge
