// UTF-8 checks for labels.
#pragma once

#include <string>
#include <string_view>

namespace softtoken {

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// Each byte taken as the character of the same value (ISO 8859-1), written as UTF-8.
std::string Latin1ToUtf8(std::string_view text);

} // namespace softtoken
