// UTF-8 and UTF-16 conversions for the parts that have no Qt (the language file and its tool, the
// token layer's texts, passwords on their way to a decoder, the software token's labels).
#pragma once

#include "base/secure_buffer.h"

#include <optional>
#include <string>
#include <string_view>

// Strict UTF-8 → UTF-16: overlong forms, surrogates, values above U+10FFFF and cut sequences give
// nullopt. When `badOffset` is given it receives the byte offset of the first fault.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text, std::size_t* badOffset = nullptr);

// The length of the well-formed UTF-8 sequence at the start of `text` (1 to 4) with its code point in
// `cp`; 0 when none starts there (an empty text, a stray or cut sequence, an overlong form, a
// surrogate, a value above U+10FFFF, 0xFE or 0xFF).
std::size_t Utf8SequenceAt(std::string_view text, char32_t& cp);

// True for well-formed UTF-8 by the same rules as Utf8ToUtf16, without building the text.
bool IsValidUtf8(std::string_view text);

// UTF-8 → UTF-16 for text read from outside that must still show when it is not UTF-8: every valid
// sequence gives its character, and a byte where no valid sequence starts gives U+0000 to U+00FF
// of the same value, decoding going on with the next byte. The same bytes always give the same text,
// and pure 8-bit (Latin-1) input comes out as it was meant.
std::u16string Utf8ToUtf16Bytewise(std::string_view text);

// UTF-8 → UTF-16 for text shown as it stands: every valid sequence gives its character, and each byte
// where no valid sequence starts gives U+FFFD, decoding going on with the next byte.
std::u16string Utf8ToUtf16Replacing(std::string_view text);

// UTF-16 → UTF-8. A lone surrogate becomes U+FFFD, so the result is always valid UTF-8.
std::string Utf16ToUtf8(std::u16string_view text);

// Replaces `out` with the UTF-8 form of `text`. False (and `out` empty) on an unpaired surrogate:
// a label that means something else must not reach the token mangled.
bool ToUtf8(std::u16string_view text, std::string& out);

// What a UTF-16 → UTF-8 conversion does with a surrogate that is not half of a pair.
enum class LoneSurrogate {
    kReplace, // becomes U+FFFD
    kRefuse,  // fails the conversion: text that means something else must not go on mangled
};

// Appends the UTF-8 form of `text` to `out`. False when a lone surrogate was refused; `out` then
// holds what was appended before it. Into SecureBytes for secrets: no other buffer sees the bytes.
bool AppendUtf8(std::u16string_view text, std::string& out, LoneSurrogate lone);
bool AppendUtf8(std::u16string_view text, SecureBytes& out, LoneSurrogate lone);

// Appends a code point (at most U+10FFFF, not a surrogate): one unit, or a surrogate pair above U+FFFF.
void AppendUtf16(std::u16string& out, char32_t cp);
