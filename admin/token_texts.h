// How the token's information is written for people, the same in the window and in ixa-admin.
#pragma once

#include "token/middleware_abi.h"

#include <cstdint>
#include <string>

// The chipset line, which the token cannot report.
inline constexpr char16_t kChipsetText[] = u" FT08S66A02(STYT2366), 16 bit MCU";

// The label as the token reports it: the 32 bytes cut at the first NUL, trailing blanks removed down to
// the first byte (which is always kept, so a label of blanks only shows as one blank), then read as
// UTF-8. Every significant byte is shown, all 32 of them too. Each byte that is not part of a
// character becomes U+FFFD and a character cut short by the end of the field is left out, so a damaged
// label shows what can be decoded.
std::u16string TokenLabelText(const CK_UTF8CHAR (&label)[32]);
// The manufacturer and the model, blank-padded like the label, by the label's rule.
std::u16string PaddedFieldText(const CK_UTF8CHAR* field, std::size_t size);

// The serial number: its 16 bytes, or those before a NUL, read as UTF-8 (U+FFFD for a stray byte).
// Trailing blanks stay.
std::u16string SerialNumberText(const CK_CHAR (&serialNumber)[16]);

// A count as it is shown: the low 32 bits as a signed number, so that CK_UNAVAILABLE_INFORMATION shows
// as -1 and the sum of two of them as -2.
std::int32_t SignedCount(CK_ULONG value);
// The sum of two counts, kept to 32 bits like the count itself.
std::int32_t SignedSum(CK_ULONG first, CK_ULONG second);
std::u16string SignedCountText(CK_ULONG value);
std::u16string SignedSumText(CK_ULONG first, CK_ULONG second);

// "<major>.<minor>": 1.5, 2.10.
std::u16string VersionText(const CK_VERSION& version);
