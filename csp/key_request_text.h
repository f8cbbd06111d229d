// What the window and ixa-admin say after GenerateKeyAndRequest: one lookup, so both show the same
// language-file text for the same outcome.
#pragma once

#include "csp/certificate_request.h"
#include "text/lang_keys.h"

#include <string>

// The language-file key of the outcome `result` of GenerateKeyAndRequest for `request`: one of
// LangKey::kRequestDone to LangKey::kRequestFailed.
LangKey KeyRequestOutcomeKey(CspResult result, const KeyRequest& request);

// The outcome's text: the key's text with its "%s" filled (the file, or the field's short name). A
// language file without the key gives the English words, so a message is never empty.
std::u16string KeyRequestOutcomeText(CspResult result, const KeyRequest& request);

// The short name of a subject field as the request's name shows it ("CN", "O", "OU", "L", "S", "C",
// "E"; the identity number by its prefix: "MST", "CMND", "CCCD").
std::string SubjectFieldName(SubjectField field, SubjectIdKind idKind);
