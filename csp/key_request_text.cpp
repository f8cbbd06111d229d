#include "csp/key_request_text.h"

#include "base/utf.h"
#include "text/lang_text.h"

namespace {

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
    return result >= 0x8C500000 && result <= 0x8C5001FF;
}

const char* EnglishText(int key) {
    switch (key) {
    case requestkey::kDone:
        return "The key and the certificate request have been made. The request is in %s";
    case requestkey::kNoCommonName:
        return "Please enter the subject's name (CN).";
    case requestkey::kBadField:
        return "The subject's field %s is not valid.";
    case requestkey::kBadKeySize:
        return "This key size is not supported: choose 2048, 3072 or 4096 bits.";
    case requestkey::kFileNotWritten:
        return "The certificate request could not be written to %s";
    case requestkey::kTokenRefused:
        return "The token could not generate the key pair or sign the request.";
    case requestkey::kTokenRemoved:
        return "The token has been removed. Plug it in and try again.";
    case requestkey::kTokenFull:
        return "The token has no room for a new key.";
    case requestkey::kNotLoggedIn:
        return "Please log in to the token before generating a key.";
    default:
        return "The key and the certificate request could not be made.";
    }
}

// The first "%s" becomes `argument`, "%%" becomes "%"; nothing else of the file's text is read as a
// format, so a language file cannot make it read what is not there.
std::u16string FillIn(std::u16string_view format, std::u16string_view argument) {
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
        return "UID";
    case SubjectField::None:
        break;
    }
    return {};
}

int KeyRequestOutcomeKey(CspResult result, const KeyRequest& request) {
    if (result == kCspOk) {
        return requestkey::kDone;
    }
    if (result == kCspBadSubject) {
        const SubjectField field = CheckRequestSubject(request.subject);
        if (field == SubjectField::CommonName &&
            request.subject.commonName.find_first_not_of(" \t") == std::string::npos) {
            return requestkey::kNoCommonName;
        }
        return field == SubjectField::None ? requestkey::kFailed : requestkey::kBadField;
    }
    if (result == kCspBadKeySize || result == CKR_KEY_SIZE_RANGE) {
        return requestkey::kBadKeySize;
    }
    if (result == kCspRequestFileError) {
        return requestkey::kFileNotWritten;
    }
    if (TokenGone(result)) {
        return requestkey::kTokenRemoved;
    }
    if (result == CKR_DEVICE_MEMORY) {
        return requestkey::kTokenFull;
    }
    if (result == CKR_USER_NOT_LOGGED_IN || result == kCspNotOpen) {
        return requestkey::kNotLoggedIn;
    }
    return IsOurs(result) ? requestkey::kFailed : requestkey::kTokenRefused;
}

std::u16string KeyRequestOutcomeText(CspResult result, const KeyRequest& request) {
    const int key = KeyRequestOutcomeKey(result, request);
    std::u16string format = LangText(kLanguageFile, Utf8ToUtf16Bytewise(std::to_string(key) + "="));
    if (format.empty()) {
        format = Utf8ToUtf16Bytewise(EnglishText(key));
    }
    std::string argument;
    if (key == requestkey::kDone || key == requestkey::kFileNotWritten) {
        argument = request.path;
    } else if (key == requestkey::kBadField) {
        argument = SubjectFieldName(CheckRequestSubject(request.subject), request.subject.idKind);
    }
    return FillIn(format, Utf8ToUtf16Bytewise(argument));
}
