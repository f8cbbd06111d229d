// UTF-8 and UTF-16 conversions for the parts that have no Qt (the language file and its tool).
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Strict UTF-8 → UTF-16: overlong forms, surrogates, values above U+10FFFF and cut sequences give
// nullopt. When `badOffset` is given it receives the byte offset of the first fault.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text, std::size_t* badOffset = nullptr);

// UTF-16 → UTF-8. A lone surrogate becomes U+FFFD, so the result is always valid UTF-8.
std::string Utf16ToUtf8(std::u16string_view text);
