// How the pages turn the fields of CK_TOKEN_INFO into the texts they show.
#pragma once

#include "token/middleware_abi.h"

#include <QString>

// The label as the token reports it: the 32 bytes cut at the first NUL, trailing blanks removed down to
// the first byte (which is always kept, so a label of blanks only shows as one blank), then read as
// UTF-8. Every significant byte is shown, all 32 of them too. Each byte that is not part of a
// character becomes U+FFFD and a character cut short by the end of the field is left out, so a damaged
// label shows what can be decoded.
QString TokenLabelText(const CK_UTF8CHAR (&label)[32]);

// The serial number: its 16 bytes, or those before a NUL, read as UTF-8. Trailing blanks stay.
QString SerialNumberText(const CK_CHAR (&serialNumber)[16]);

// A count as the pages print it: the low 32 bits as a signed decimal number, so that
// CK_UNAVAILABLE_INFORMATION shows as -1 and the sum of two of them as -2.
QString SignedCountText(CK_ULONG value);
// The sum of two counts, kept to 32 bits like the count itself.
QString SignedSumText(CK_ULONG first, CK_ULONG second);

// "<major>.<minor>": 1.5, 2.10.
QString VersionText(const CK_VERSION& version);
