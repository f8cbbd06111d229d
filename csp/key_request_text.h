// What the window and ixa-admin say after GenerateKeyAndRequest: one lookup, so both show the same
// language-file text for the same outcome.
#pragma once

#include "csp/certificate_request.h"

#include <string>

// The outcome texts' language-file keys.
namespace requestkey {
inline constexpr int kDone = 390;           // success; %s: the request file
inline constexpr int kNoCommonName = 391;   // the CN is empty
inline constexpr int kBadField = 392;       // %s: the field's short name (CN, O, …, MST)
inline constexpr int kBadKeySize = 393;     // not 2048, 3072 or 4096 bits
inline constexpr int kFileNotWritten = 394; // %s: the request file
inline constexpr int kTokenRefused = 395;   // the token refused to generate or to sign
inline constexpr int kTokenRemoved = 396;   // the token went away (or was never reached)
inline constexpr int kTokenFull = 397;      // no room for the key on the token
inline constexpr int kNotLoggedIn = 398;    // no user logged in
inline constexpr int kFailed = 399;         // anything else (memory, a library)
} // namespace requestkey

// The language-file key of the outcome `result` of GenerateKeyAndRequest for `request`.
int KeyRequestOutcomeKey(CspResult result, const KeyRequest& request);

// The outcome's text: the key's text with its "%s" filled (the file, or the field's short name). A
// language file without the key gives the English words, so a message is never empty.
std::u16string KeyRequestOutcomeText(CspResult result, const KeyRequest& request);

// The short name of a subject field as the request's name shows it ("CN", "O", "OU", "L", "S", "C",
// "E"; the identity number by its prefix: "MST", "CMND", "CCCD").
std::string SubjectFieldName(SubjectField field, SubjectIdKind idKind);
