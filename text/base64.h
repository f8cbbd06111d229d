// Base64 of RFC 4648 (standard alphabet): a plain encoder and a lenient decoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Encodes `length` bytes; the result has "=" padding and no line breaks.
std::string Base64Encode(const unsigned char* data, std::size_t length);

// Never fails: decoding stops at the end, at the first "=" or at the first character outside the
// alphabet (line break, space, byte-order mark, any byte of 128 or more), ignoring all that follows.
// An unfinished group of k characters gives its first k - 1 bytes.
std::string Base64Decode(std::string_view text);
