/*
 * Maps the result code of a key request to one message key, then builds the sentence shown to the
 * user from it. KeyRequestOutcomeKey does the sorting, and KeyRequestOutcomeText fetches the
 * words, falls back to English and fills in a path or field name. A bad-subject code does not say
 * which field was wrong, so both run CheckRequestSubject again; the request passed in must
 * therefore be the one that gave the result.
 */
#include "csp/key_request_text.h"

#include "base/utf.h"
#include "text/lang_text.h"

namespace {

// True for the PKCS#11 codes of a lost token or session, and for every code that equals
// kCspOpenFailed once its lowest eight bits are cleared.
bool TokenGone(CspResult result) {
    switch (result) {
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
        return true;
    default:
        return (result & ~CspResult{0xFF}) == kCspOpenFailed;
    }
}

// Our own refusals sit in the vendor range; everything below it is the token's answer.
bool IsOurs(CspResult result) {
    // 0x8C50000E, for example, lies inside the range, while CKR_DEVICE_MEMORY (0x31) lies far
    // below it.
    return result >= 0x8C500000 && result <= 0x8C5001FF;
}

// Each text holds at most one "%s", since FillIn fills only the first. One that gains or loses its
// "%s" needs the matching change in KeyRequestOutcomeText, which chooses the argument by key.
const char* EnglishText(LangKey key) {
    switch (key) {
    case LangKey::kRequestDone:
        return "The key and the certificate request have been made. The request is in %s";
    case LangKey::kRequestNoCommonName:
        return "Please enter the subject's name (CN).";
    case LangKey::kRequestBadField:
        return "The subject's field %s is not valid.";
    case LangKey::kRequestBadKeySize:
        return "This key size is not supported: choose 2048, 3072 or 4096 bits.";
    case LangKey::kRequestFileNotWritten:
        return "The certificate request could not be written to %s";
    case LangKey::kRequestTokenRefused:
        return "The token could not generate the key pair or sign the request.";
    case LangKey::kRequestTokenRemoved:
        return "The token has been removed. Plug it in and try again.";
    case LangKey::kRequestTokenFull:
        return "The token has no room for a new key.";
    case LangKey::kRequestNotLoggedIn:
        return "Please log in to the token before generating a key.";
    default:
        return "The key and the certificate request could not be made.";
    }
}

// The first "%s" becomes `argument`, "%%" becomes "%"; nothing else of the file's text is read as a
// format, so a language file cannot make it read what is not there.
std::u16string FillIn(std::u16string_view format, std::u16string_view argument) {
    // With the argument "a.csr", "100%% of %s, %s" becomes "100% of a.csr, %s": the second "%s" is
    // copied as it stands, as is a lone "%" at the end. The argument is appended without being
    // scanned, so a path containing "%s" comes through intact.
    std::u16string out;
    bool filled = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == u'%' && i + 1 < format.size()) {
            if (format[i + 1] == u'%') {
                out += u'%';
                ++i;
                continue;
            }
            if (format[i + 1] == u's' && !filled) {
                out += argument;
                filled = true;
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

} // namespace

std::string SubjectFieldName(SubjectField field, SubjectIdKind idKind) {
    switch (field) {
    case SubjectField::CommonName:
        return "CN";
    case SubjectField::Organization:
        return "O";
    case SubjectField::OrganizationalUnit:
        return "OU";
    case SubjectField::Locality:
        return "L";
    case SubjectField::State:
        return "S";
    case SubjectField::Country:
        return "C";
    case SubjectField::Email:
        return "E";
    case SubjectField::Id:
        switch (idKind) {
        case SubjectIdKind::TaxCode:
            return "MST";
        case SubjectIdKind::PersonalId:
            return "CMND";
        case SubjectIdKind::CitizenId:
            return "CCCD";
        case SubjectIdKind::None:
            return "UID";
        }
        // Reached only by a value outside the enumerators, as each of them returns in the switch
        // above.
        return "UID";
    case SubjectField::None:
        break;
    }
    return {};
}

// The order matters: the last line sorts whatever is left by range alone, so each code with a
// message of its own has to be caught before it. CKR_DEVICE_MEMORY, for one, would otherwise read
// as a plain token refusal.
LangKey KeyRequestOutcomeKey(CspResult result, const KeyRequest& request) {
    if (result == kCspOk) {
        return LangKey::kRequestDone;
    }
    if (result == kCspBadSubject) {
        const SubjectField field = CheckRequestSubject(request.subject);
        // An empty name or one of only spaces and tabs asks the user to enter it; a name refused
        // for another reason is reported as the bad field "CN".
        if (field == SubjectField::CommonName &&
            request.subject.commonName.find_first_not_of(" \t") == std::string::npos) {
            return LangKey::kRequestNoCommonName;
        }
        // None means the subject passes the check now, so there is no field to name and the
        // general failure text is used.
        return field == SubjectField::None ? LangKey::kRequestFailed : LangKey::kRequestBadField;
    }
    if (result == kCspBadKeySize || result == CKR_KEY_SIZE_RANGE) {
        return LangKey::kRequestBadKeySize;
    }
    if (result == kCspRequestFileError) {
        return LangKey::kRequestFileNotWritten;
    }
    if (TokenGone(result)) {
        return LangKey::kRequestTokenRemoved;
    }
    if (result == CKR_DEVICE_MEMORY) {
        return LangKey::kRequestTokenFull;
    }
    if (result == CKR_USER_NOT_LOGGED_IN || result == kCspNotOpen) {
        return LangKey::kRequestNotLoggedIn;
    }
    return IsOurs(result) ? LangKey::kRequestFailed : LangKey::kRequestTokenRefused;
}

std::u16string KeyRequestOutcomeText(CspResult result, const KeyRequest& request) {
    const LangKey key = KeyRequestOutcomeKey(result, request);
    std::u16string format = LangText(key);
    // An empty text from LangText is taken as a key the language file lacks.
    if (format.empty()) {
        format = Utf8ToUtf16Bytewise(EnglishText(key));
    }
    // Stays empty for the other outcomes, whose English texts have no "%s"; one in a language
    // file's text would simply vanish.
    std::string argument;
    if (key == LangKey::kRequestDone || key == LangKey::kRequestFileNotWritten) {
        argument = request.path;
    } else if (key == LangKey::kRequestBadField) {
        argument = SubjectFieldName(CheckRequestSubject(request.subject), request.subject.idKind);
    }
    return FillIn(format, Utf8ToUtf16Bytewise(argument));
}
