// The language file format: one unbroken Base64 text of the two-key Triple-DES (ECB) ciphertext of
// the clear text, UTF-16LE lines "key=text" separated by "\r\n", the last block filled with zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

class Des3Context;

// The most a language file or its clear source may hold. The shipped texts take a few kilobytes;
// anything near this size is not a language file, and reading it would only cost time and memory.
inline constexpr std::size_t kMaxLanguageFileSize = 16 << 20;

// Base64-decodes the file's bytes leniently and deciphers every whole 8-byte block; a trailing
// partial block is dropped. Returns the clear bytes (empty when the context is not keyed).
std::string DecipherLanguageFile(std::string_view fileBytes, Des3Context& des);

// Takes clear bytes as UTF-16LE: an odd last byte is dropped, and the text ends at the first zero
// character, as everything behind it is invisible to lookups.
std::u16string ClearTextFromBytes(std::string_view bytes);

// Enciphers a clear text into the file's content. The UTF-16LE bytes are filled up to a whole
// block with zeros. Returns the empty text when the context is not keyed.
std::string EncipherLanguageText(std::u16string_view clearText, Des3Context& des);

// The lookup on a clear text: the first occurrence of `key` anywhere in the text, and the value from
// behind it up to the first "\r\n" (or to the end). Empty when the key does not occur.
std::u16string FindKeyText(std::u16string_view clearText, std::u16string_view key);

// FindKeyText over one clear text, answered in constant time for the keys the tool asks: a run of
// digits followed by "=". Built in one pass over the text, which indexes every such key where it first
// occurs: each '=' anywhere, text values included, with every tail of the digits before it, since
// "1=" first occurs inside "41=" when that line comes first. Any other key (no digits, more than ten, or
// not ending in "=") is looked for in the text as FindKeyText does. Either way the answer is exactly
// FindKeyText's on the same text.
class LangTextIndex {
public:
    LangTextIndex() = default;
    explicit LangTextIndex(std::u16string clearText);

    std::u16string Find(std::u16string_view key) const;
    bool empty() const { return text_.empty(); }

private:
    // Where a key's value lies in text_.
    struct Span {
        std::uint32_t start = 0;
        std::uint32_t length = 0;
    };

    std::u16string text_;
    // By DigitKey: the digits' value and their count, so that "01=" and "1=" stay apart.
    std::unordered_map<std::uint64_t, Span> spans_;
};
