#include "text/lang_file.h"

#include "text/base64.h"
#include "text/des3.h"

#include <optional>

std::string DecipherLanguageFile(std::string_view fileBytes, Des3Context& des) {
    std::string data = Base64Decode(fileBytes);
    data.resize(data.size() / Des3Context::kBlockSize * Des3Context::kBlockSize);
    std::string clear(data.size(), '\0');
    auto* in = reinterpret_cast<const unsigned char*>(data.data());
    auto* out = reinterpret_cast<unsigned char*>(clear.data());
    for (std::size_t offset = 0; offset < data.size(); offset += Des3Context::kBlockSize) {
        if (!des.CryptBlock(in + offset, out + offset, 1)) {
            return {};
        }
    }
    return clear;
}

std::u16string ClearTextFromBytes(std::string_view bytes) {
    std::u16string text;
    text.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                (static_cast<unsigned char>(bytes[i + 1]) << 8));
        if (unit == 0) {
            break;
        }
        text.push_back(unit);
    }
    return text;
}

std::string EncipherLanguageText(std::u16string_view clearText, Des3Context& des) {
    const std::size_t size = (clearText.size() * 2 + Des3Context::kBlockSize - 1) / Des3Context::kBlockSize *
                             Des3Context::kBlockSize;
    std::string clear(size, '\0');
    for (std::size_t i = 0; i < clearText.size(); ++i) {
        clear[2 * i] = static_cast<char>(clearText[i] & 0xFF);
        clear[2 * i + 1] = static_cast<char>(clearText[i] >> 8);
    }
    std::string cipher(size, '\0');
    auto* in = reinterpret_cast<const unsigned char*>(clear.data());
    auto* out = reinterpret_cast<unsigned char*>(cipher.data());
    for (std::size_t offset = 0; offset < size; offset += Des3Context::kBlockSize) {
        if (!des.CryptBlock(in + offset, out + offset, 0)) {
            return {};
        }
    }
    return Base64Encode(out, size);
}

std::u16string FindKeyText(std::u16string_view clearText, std::u16string_view key) {
    const std::size_t found = clearText.find(key);
    if (found == std::u16string_view::npos) {
        return {};
    }
    const std::size_t start = found + key.size();
    const std::size_t end = clearText.find(u"\r\n", start);
    return std::u16string(clearText.substr(start, end == std::u16string_view::npos ? end : end - start));
}

namespace {

// Keys of up to ten digits are indexed: ten digits' value and a count up to ten fit in 64 bits.
constexpr std::size_t kMaxIndexedDigits = 10;

bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

std::uint64_t DigitKey(std::u16string_view digits) {
    std::uint64_t value = 0;
    for (const char16_t c : digits) {
        value = value * 10 + static_cast<std::uint64_t>(c - u'0');
    }
    return value << 4 | digits.size();
}

// The digits of a key that the index answers ("207=" gives "207"), or nothing for any other key.
std::optional<std::u16string_view> IndexedDigits(std::u16string_view key) {
    if (key.size() < 2 || key.back() != u'=' || key.size() - 1 > kMaxIndexedDigits) {
        return std::nullopt;
    }
    const std::u16string_view digits = key.substr(0, key.size() - 1);
    for (const char16_t c : digits) {
        if (!IsDigit(c)) {
            return std::nullopt;
        }
    }
    return digits;
}

} // namespace

LangTextIndex::LangTextIndex(std::u16string clearText) : text_(std::move(clearText)) {
    const std::u16string_view text = text_;
    std::size_t lineEnd = 0; // the first "\r\n" at or after the current value's start, or npos
    for (std::size_t equals = text.find(u'='); equals != std::u16string_view::npos;
         equals = text.find(u'=', equals + 1)) {
        std::size_t first = equals;
        while (first > 0 && equals - first < kMaxIndexedDigits && IsDigit(text[first - 1])) {
            --first;
        }
        if (first == equals) {
            continue;
        }
        const std::size_t start = equals + 1;
        if (lineEnd != std::u16string_view::npos && lineEnd < start) {
            lineEnd = text.find(u"\r\n", start);
        }
        const std::size_t end = lineEnd == std::u16string_view::npos ? text.size() : lineEnd;
        const Span span{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start)};
        // Each tail of the digits is a key occurring here; an earlier '=' already holds its first
        // occurrence when it had the same one. A run longer than ten digits indexes only its last ten,
        // and every key that begins further left goes to the text search.
        for (std::size_t tail = first; tail < equals; ++tail) {
            spans_.try_emplace(DigitKey(text.substr(tail, equals - tail)), span);
        }
    }
}

std::u16string LangTextIndex::Find(std::u16string_view key) const {
    const std::optional<std::u16string_view> digits = IndexedDigits(key);
    if (!digits) {
        return FindKeyText(text_, key);
    }
    const auto found = spans_.find(DigitKey(*digits));
    if (found == spans_.end()) {
        return {};
    }
    return text_.substr(found->second.start, found->second.length);
}
