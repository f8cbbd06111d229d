#include "admin/token_texts.h"

#include "base/utf.h"

#include <cstring>
#include <string_view>

namespace {

// The length of `text` without a character that its end cuts short: a lead byte followed by fewer
// continuation bytes than it announces. A label written longer than its field loses its last
// character that way, and half a character is nothing worth showing.
std::size_t WithoutCutCharacter(std::string_view text) {
    const std::size_t length = text.size();
    for (std::size_t back = 1; back <= 3 && back <= length; ++back) {
        const auto byte = static_cast<unsigned char>(text[length - back]);
        if ((byte & 0xC0) == 0x80) {
            continue; // a continuation byte: look further back for its lead
        }
        const std::size_t announced = byte >= 0xF5   ? 1
                                      : byte >= 0xF0 ? 4
                                      : byte >= 0xE0 ? 3
                                      : byte >= 0xC2 ? 2
                                                     : 1;
        return announced > back ? length - back : length;
    }
    return length;
}

std::u16string Decimal(long long value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

} // namespace

std::u16string PaddedFieldText(const CK_UTF8CHAR* field, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(field), size);
    // The token pads with blanks; the first byte stays even when it is one. The whole field is trimmed
    // before the cut at the first NUL, so blanks before a NUL stay.
    while (text.size() > 1 && text.back() == ' ') {
        text.remove_suffix(1);
    }
    text = text.substr(0, text.find('\0'));
    return Utf8ToUtf16Replacing(text.substr(0, WithoutCutCharacter(text)));
}

std::u16string TokenLabelText(const CK_UTF8CHAR (&label)[32]) {
    return PaddedFieldText(label, sizeof label);
}

std::u16string SerialNumberText(const CK_CHAR (&serialNumber)[16]) {
    const auto* bytes = reinterpret_cast<const char*>(serialNumber);
    return Utf8ToUtf16Replacing(std::string_view(bytes, ::strnlen(bytes, sizeof serialNumber)));
}

std::int32_t SignedCount(CK_ULONG value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

std::int32_t SignedSum(CK_ULONG first, CK_ULONG second) {
    return SignedCount(first + second);
}

std::u16string SignedCountText(CK_ULONG value) {
    return Decimal(SignedCount(value));
}

std::u16string SignedSumText(CK_ULONG first, CK_ULONG second) {
    return Decimal(SignedSum(first, second));
}

std::u16string VersionText(const CK_VERSION& version) {
    return Decimal(version.major) + u'.' + Decimal(version.minor);
}
