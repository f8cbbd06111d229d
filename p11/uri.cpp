/*
 * Turns PKCS#11 URI text into a Uri and back, and words the reason when a text is refused.
 * ParseUri strips the scheme, cuts the rest at the first '?' and gives each half to
 * ForEachAttribute, which passes one name and raw value at a time to TakePathAttribute or
 * TakeQueryAttribute; these check the name, decode the value and fill the Uri. The first problem
 * ends the parse with a UriError, which DescribeUriError renders as text. Splitting comes before
 * decoding, so an encoded separator stays inside its value. FormatUri goes the other way through
 * Append and PercentEncode.
 */
#include "p11/uri.h"

#include <algorithm>
#include <array>

namespace p11 {

namespace {

constexpr std::string_view kScheme = "pkcs11:";
constexpr char kHex[] = "0123456789ABCDEF";
// A slot number of more digits could pass CK_SLOT_ID on a 32-bit build.
constexpr std::size_t kMaxSlotDigits = 9;

// Must hold each string UriTypeOf returns; a type missing here would be refused with kBadType when
// a formatted URI is parsed again.
constexpr std::array<std::string_view, 5> kTypes = {"cert", "data", "private", "public", "secret-key"};
// These are accepted in the path, but only their names are recorded in the Uri; the values are
// checked and dropped.
constexpr std::array<std::string_view, 5> kOtherPathNames = {"library-manufacturer", "library-description",
                                                             "library-version", "slot-description",
                                                             "slot-manufacturer"};
constexpr std::array<std::string_view, 4> kQueryNames = {"pin-source", "pin-value", "module-name",
                                                         "module-path"};

// Compares ASCII ranges because std::isalpha depends on the locale and is undefined for a negative
// char. A UTF-8 byte such as 0xC3 is therefore no letter.
bool IsAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsUnreserved(char c) {
    return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The characters a value may hold unencoded besides the unreserved ones: in the path, ';' ends the
// attribute and '?' the path; in the query, '&' ends the attribute.
bool IsAllowed(char c, bool query) {
    if (IsUnreserved(c)) {
        return true;
    }
    // '=' may stand in a value because ForEachAttribute splits at the first one only: "object=a=b"
    // has the value "a=b".
    constexpr std::string_view common = ":[]@!$'()*+,=";
    if (common.find(c) != std::string_view::npos) {
        return true;
    }
    return query ? (c == '/' || c == '?' || c == '|') : c == '&';
}

int HexValue(char c) {
    if (IsDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

template <std::size_t N> bool OneOf(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A vendor's own attribute: "x-" and at least one more character of those a name may hold.
bool IsVendorName(std::string_view name) {
    if (!name.starts_with("x-") || name.size() == 2) {
        return false;
    }
    return std::all_of(name.begin() + 2, name.end(),
                       [](char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_'; });
}

// The value of one attribute with its percent-encoding undone, or nothing with `error` set.
std::optional<std::string> Decode(std::string_view name, std::string_view text, bool query, UriError& error) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text. In "a%4" the '%' is at 1, and 1 + 2 is not
            // below 3, so the value is refused without reading past its end.
            const bool whole = i + 2 < text.size();
            const int high = whole ? HexValue(text[i + 1]) : -1;
            const int low = whole ? HexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                error = {.kind = UriError::Kind::kBadPercent, .inQuery = query, .name = std::string(name)};
                return std::nullopt;
            }
            // "%3B" gives 3 * 16 + 11 = 59, which is ';'. Decoded bytes are not put through
            // IsAllowed, so encoding can carry any byte, zero included.
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (IsAllowed(c, query)) {
            out += c;
        } else {
            // A query value may be a PIN: none of it is kept.
            error = {.kind = UriError::Kind::kUnencoded,
                     .inQuery = query,
                     .name = std::string(name),
                     .byte = query ? static_cast<unsigned char>(0) : static_cast<unsigned char>(c)};
            return std::nullopt;
        }
    }
    return out;
}

// A decimal number of at most kMaxSlotDigits digits.
std::optional<CK_SLOT_ID> SlotNumber(std::string_view text) {
    if (text.empty() || text.size() > kMaxSlotDigits || !std::all_of(text.begin(), text.end(), IsDigit)) {
        return std::nullopt;
    }
    CK_SLOT_ID slot = 0;
    for (const char c : text) {
        // "007" gives 7. The digit limit checked above keeps the result at 999999999 or less,
        // which fits 32 bits, so the sum cannot overflow.
        slot = slot * 10 + static_cast<CK_SLOT_ID>(c - '0');
    }
    return slot;
}

bool IsVersion(std::string_view text) {
    const std::size_t dot = text.find('.');
    const auto digits = [](std::string_view part) {
        return !part.empty() && std::all_of(part.begin(), part.end(), IsDigit);
    };
    // Only the first dot splits: "2.40" is checked as "2" and "40", while "2.4.0" leaves "4.0",
    // whose dot is no digit. "2." and ".4" are refused for their empty side.
    return dot == std::string_view::npos ? digits(text)
                                         : digits(text.substr(0, dot)) && digits(text.substr(dot + 1));
}

// Splits `part` at `separator` into "name=value" attributes, each passed to `take`, which returns false
// (with `error` set) to stop. An empty part has no attributes; an empty attribute is an error.
template <class Take>
bool ForEachAttribute(std::string_view part, char separator, bool query, UriError& error, Take&& take) {
    if (part.empty()) {
        return true;
    }
    std::vector<std::string_view> seen;
    for (std::size_t start = 0;;) {
        // For the last attribute find returns npos, which min turns into the end of the part.
        // After a trailing separator, as in "token=a;", start equals the size and the attribute
        // comes out empty, which is an error.
        const std::size_t end = std::min(part.find(separator, start), part.size());
        const std::string_view attribute = part.substr(start, end - start);
        const std::size_t equals = attribute.find('=');
        if (attribute.empty() || equals == std::string_view::npos || equals == 0) {
            // A query attribute without its name may be a bare PIN: none of it is kept.
            error = {.kind = UriError::Kind::kNotAttribute,
                     .inQuery = query,
                     .text = query ? std::string() : std::string(attribute)};
            return false;
        }
        const std::string_view name = attribute.substr(0, equals);
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            error = {.kind = UriError::Kind::kGivenTwice, .inQuery = query, .name = std::string(name)};
            return false;
        }
        seen.push_back(name);
        if (!take(name, attribute.substr(equals + 1))) {
            return false;
        }
        if (end == part.size()) {
            return true;
        }
        start = end + 1;
    }
}

bool TakePathAttribute(Uri& uri, std::string_view name, std::string_view text, UriError& error) {
    // Points at the Uri field for a name whose value is kept. It stays null for slot-id, which is
    // stored as a number, and for names that are merely recorded.
    std::optional<std::string>* kept = name == "token"          ? &uri.token
                                       : name == "manufacturer" ? &uri.manufacturer
                                       : name == "serial"       ? &uri.serial
                                       : name == "model"        ? &uri.model
                                       : name == "object"       ? &uri.object
                                       : name == "id"           ? &uri.id
                                       : name == "type"         ? &uri.type
                                                                : nullptr;
    const bool other = OneOf(kOtherPathNames, name) || IsVendorName(name);
    if (kept == nullptr && !other && name != "slot-id") {
        error = {.kind = UriError::Kind::kUnknownAttribute, .name = std::string(name)};
        return false;
    }
    std::optional<std::string> value = Decode(name, text, false, error);
    if (!value) {
        return false;
    }
    if (name == "type" && !OneOf(kTypes, *value)) {
        error = {.kind = UriError::Kind::kBadType, .name = "type", .text = *value};
        return false;
    }
    if (name == "slot-id") {
        uri.slotId = SlotNumber(*value);
        if (!uri.slotId) {
            error = {.kind = UriError::Kind::kBadSlotId, .name = "slot-id", .text = *value};
            return false;
        }
        return true;
    }
    // Runs after decoding, so an encoded dot is accepted as well. The value serves only this
    // check, as library-version is among the names in kOtherPathNames.
    if (name == "library-version" && !IsVersion(*value)) {
        error = {.kind = UriError::Kind::kBadLibraryVersion, .name = "library-version", .text = *value};
        return false;
    }
    // When other is false here, kept cannot be null: unknown names were refused and slot-id has
    // returned above. A new special name must keep to that order, or the else branch would
    // dereference null.
    if (other) {
        uri.otherPathAttributes.emplace_back(name);
    } else {
        *kept = std::move(value);
    }
    return true;
}

bool TakeQueryAttribute(Uri& uri, std::string_view name, std::string_view text, UriError& error) {
    if (!OneOf(kQueryNames, name) && !IsVendorName(name)) {
        error = {.kind = UriError::Kind::kUnknownAttribute, .inQuery = true, .name = std::string(name)};
        return false;
    }
    // Checked for its form only: what it holds is never kept.
    if (!Decode(name, text, true, error)) {
        return false;
    }
    uri.queryAttributes.emplace_back(name);
    return true;
}

// Writes nothing for an absent value, but an empty one still gives "token=", so the two stay
// distinct when parsed again. The shared first flag puts ';' between attributes and none before
// the first.
void Append(std::string& out, bool& first, std::string_view name, const std::optional<std::string>& value,
            bool everyByte = false) {
    if (!value) {
        return;
    }
    out += first ? "" : ";";
    first = false;
    out += name;
    out += '=';
    out += PercentEncode(*value, everyByte);
}

} // namespace

std::optional<Uri> ParseUri(std::string_view text, UriError& error) {
    error = {};
    // The scheme matches in any letter case. Only letters get the 0x20 bit, since setting it on
    // any byte would let the control byte 0x11 pass for '1'.
    if (text.size() < kScheme.size() ||
        !std::equal(kScheme.begin(), kScheme.end(), text.begin(),
                    [](char a, char b) { return a == (IsAlpha(b) ? static_cast<char>(b | 0x20) : b); })) {
        error = {.kind = UriError::Kind::kNoScheme};
        return std::nullopt;
    }
    text.remove_prefix(kScheme.size());
    // Looked for before any splitting, so a bare '#' anywhere is reported as a fragment and not as
    // an unencoded character.
    if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
        error = {.kind = UriError::Kind::kFragment};
        return std::nullopt;
    }
    // A later '?' belongs to the query, where IsAllowed accepts it. Without any '?' the path is
    // the whole rest, and "pkcs11:" alone parses to a Uri with no attributes.
    const std::size_t question = text.find('?');
    const std::string_view path = text.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : text.substr(question + 1);
    Uri uri;
    // The && leaves the query unread when the path is refused, so error keeps the first problem.
    const bool parsed =
        ForEachAttribute(path, ';', false, error,
                         [&](std::string_view name, std::string_view value) {
                             return TakePathAttribute(uri, name, value, error);
                         }) &&
        ForEachAttribute(query, '&', true, error, [&](std::string_view name, std::string_view value) {
            return TakeQueryAttribute(uri, name, value, error);
        });
    if (!parsed) {
        return std::nullopt;
    }
    return uri;
}

// Clears error on success, so a message from an earlier call does not linger.
std::optional<Uri> ParseUri(std::string_view text, std::string& error) {
    UriError why;
    std::optional<Uri> uri = ParseUri(text, why);
    error = uri ? std::string() : DescribeUriError(why);
    return uri;
}

std::string DescribeUriError(const UriError& error) {
    using enum UriError::Kind;
    switch (error.kind) {
    case kNone:
        return {};
    case kNoScheme:
        return "a PKCS#11 URI starts with \"pkcs11:\"";
    case kFragment:
        return "a PKCS#11 URI has no fragment ('#' must be percent-encoded as %23)";
    case kNotAttribute:
        return error.inQuery ? "the query holds something that is no name=value attribute"
                             : "the path holds \"" + error.text + "\", which is no name=value attribute";
    case kGivenTwice:
        return error.name + " is given twice";
    case kUnknownAttribute:
        return "no PKCS#11 URI has the " + std::string(error.inQuery ? "query " : "") + "attribute " +
               error.name;
    case kBadPercent:
        return "the value of " + error.name + " has a '%' without two hex digits after it";
    case kUnencoded: {
        if (error.inQuery) {
            return "the value of " + error.name + " holds a character that must be percent-encoded";
        }
        // A printable character is shown in quotes, a space by name, and anything else as "a
        // byte", so control or partial UTF-8 bytes do not reach the message raw. The encoded form
        // follows in each case, such as %0A for a newline.
        const char byte = static_cast<char>(error.byte);
        std::string what = "a byte";
        if (byte == ' ') {
            what = "a space";
        } else if (error.byte > 0x20 && error.byte < 0x7F) {
            what = "'" + std::string(1, byte) + "'";
        }
        return "the value of " + error.name + " holds " + what + ", which must be percent-encoded (" +
               PercentEncode({&byte, 1}, true) + ")";
    }
    case kBadType:
        return "type is cert, data, private, public or secret-key, not \"" + error.text + "\"";
    case kBadSlotId:
        return "slot-id is a slot number, not \"" + error.text + "\"";
    case kBadLibraryVersion:
        return "library-version is a version such as 1 or 2.40, not \"" + error.text + "\"";
    }
    return {};
}

// The order of attributes is fixed, so equal fields give equal text. Attributes recorded by name
// only are left out, as the Uri holds no value for them.
std::string FormatUri(const Uri& uri) {
    std::string out(kScheme);
    bool first = true;
    Append(out, first, "token", uri.token);
    Append(out, first, "manufacturer", uri.manufacturer);
    Append(out, first, "model", uri.model);
    Append(out, first, "serial", uri.serial);
    if (uri.slotId) {
        Append(out, first, "slot-id", std::to_string(*uri.slotId));
    }
    Append(out, first, "object", uri.object);
    Append(out, first, "type", uri.type);
    // An id is binary, so each byte is encoded, even one that happens to be a letter: the bytes
    // 0x01 0x41 become "%01%41" and not "%01A".
    Append(out, first, "id", uri.id, true);
    return out;
}

// Encodes more than the parser demands: everything but unreserved characters. "a;b" becomes
// "a%3Bb", so a value cannot end its attribute early and Decode restores it exactly.
std::string PercentEncode(std::string_view bytes, bool everyByte) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        if (!everyByte && IsUnreserved(c)) {
            out += c;
        } else {
            // Where char is signed, a byte such as 0xC3 is negative and would index kHex out of
            // range. As unsigned it gives 12 and 3, hence "%C3".
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    return out;
}

// Gives nothing for a class that has no type in a URI, so a caller has to handle the empty result.
std::optional<std::string> UriTypeOf(CK_OBJECT_CLASS objectClass) {
    switch (objectClass) {
    case CKO_CERTIFICATE:
        return "cert";
    case CKO_DATA:
        return "data";
    case CKO_PRIVATE_KEY:
        return "private";
    case CKO_PUBLIC_KEY:
        return "public";
    case CKO_SECRET_KEY:
        return "secret-key";
    default:
        return std::nullopt;
    }
}

} // namespace p11
