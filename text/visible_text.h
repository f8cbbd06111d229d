// Names that come from a token or a certificate, made safe to show: on a terminal a control character
// would move the cursor, clear the screen or start a line that looks like the tool's own, and in a
// widget it would break the layout. Each such character, and each byte that is not UTF-8, is shown as
// a visible escape instead; everything else (Vietnamese above all) stays as it is.
//
// The escapes, in lower-case hex:
//   \xNN    a byte: a C0 control (0x00 to 0x1F), DEL (0x7F), or a byte where no well-formed UTF-8
//           sequence starts (stray continuation bytes, overlong forms, surrogates, cut sequences,
//           0xFE, 0xFF). For a control the byte and the code point have the same value.
//   \uNNNN  a code point that is not one byte: a C1 control (U+0080 to U+009F), and in UTF-16 text a
//           surrogate that is not half of a pair. A C1 control is two bytes in UTF-8, so it is named
//           by its code point rather than by bytes that would read as two faults.
// A backslash stays a backslash: names are shown, never parsed back, and doubling it would alter
// every name that holds one.
//
// Only for showing: what is written to a token, or used to find an object on it, is the name itself.
#pragma once

#include <string>
#include <string_view>

std::string VisibleText(std::string_view utf8);
std::u16string VisibleText(std::u16string_view text);

// The same, except that line feeds stay line feeds: for texts made of several lines, each of which is
// a name (a multi-line detail pane).
std::u16string VisibleLines(std::u16string_view text);
