// PKCS#11 URIs (RFC 7512): the text that names a token, or an object on it, the same way for every
// PKCS#11 program ("pkcs11:token=Office%20Token;serial=0042").
//
// Parsing takes the whole grammar and refuses what it does not allow:
//   - the scheme "pkcs11:" (in any case), then path attributes "name=value" separated by ';', then an
//     optional '?' and query attributes separated by '&'. No fragment ('#'), no empty attribute, no
//     attribute given twice;
//   - path names: the standard's (token, manufacturer, serial, model, library-manufacturer,
//     library-description, library-version, slot-description, slot-manufacturer, slot-id, object, id,
//     type) and vendor names starting "x-". Query names: pin-source, pin-value, module-name, module-path
//     and "x-" names. Any other name is an error;
//   - values: characters RFC 3986 leaves unreserved, the few the URI grammar allows unencoded in that
//     part, and "%" with two hex digits (either case) for any byte; a space, a non-ASCII byte or a
//     lone '%' is an error. `type` is one of cert, data, private, public, secret-key; `slot-id` is a
//     decimal number; `library-version` is "major" or "major.minor".
// What is done with the attributes is the caller's rule (admin/token_choice.h for tokens): this unit
// keeps the values that name things, and of the attributes it does not keep only their names. The
// value of pin-value is never kept: a PIN written into a URI is not one the tool uses.
#pragma once

#include <optional>
#include <p11-kit/pkcs11.h>
#include <string>
#include <string_view>
#include <vector>

namespace p11 {

// The decoded values (bytes, percent-encoding undone) of the attributes the tool matches and writes.
// An attribute not given matches anything.
struct Uri {
    // The token, as CK_TOKEN_INFO has it without the blanks that pad it.
    std::optional<std::string> token = std::nullopt; // label
    std::optional<std::string> manufacturer = std::nullopt;
    std::optional<std::string> serial = std::nullopt;
    std::optional<std::string> model = std::nullopt;
    std::optional<CK_SLOT_ID> slotId = std::nullopt;
    // An object on it.
    std::optional<std::string> object = std::nullopt; // CKA_LABEL
    std::optional<std::string> id = std::nullopt;     // CKA_ID
    std::optional<std::string> type = std::nullopt;   // cert, data, private, public or secret-key

    // Well-formed path attributes the tool keeps no value of (library-…, slot-description,
    // slot-manufacturer and vendor "x-" names), by name, in the order given.
    std::vector<std::string> otherPathAttributes = {};
    // Query attributes by name, in the order given (pin-value among them: its value is dropped).
    std::vector<std::string> queryAttributes = {};
};

// Why a text is no PKCS#11 URI: what is wrong and the part at fault, for a program to say in its
// user's language. DescribeUriError says it in English.
struct UriError {
    enum class Kind {
        kNone,
        kNoScheme,          // the text does not start with "pkcs11:"
        kFragment,          // it holds a '#'
        kNotAttribute,      // `text`, a part of the path (or a part of the query, not kept), is no name=value
                            // attribute
        kGivenTwice,        // the attribute `name` is given twice
        kUnknownAttribute,  // no URI has the path (or query) attribute `name`
        kBadPercent,        // the value of `name` has a '%' without two hex digits after it
        kUnencoded,         // the value of `name` holds `byte`, which must be percent-encoded
        kBadType,           // `text`, the value of type, is none of cert, data, private, public, secret-key
        kBadSlotId,         // `text`, the value of slot-id, is no slot number
        kBadLibraryVersion, // `text`, the value of library-version, is no version
    };
    Kind kind = Kind::kNone;
    bool inQuery = false;   // the fault lies in the query
    std::string name = {};  // the attribute at fault
    std::string text = {};  // the text at fault; never the value of a query attribute, which may be a PIN
    unsigned char byte = 0; // the byte to encode; 0 in the query, where it may be a PIN's
};

// The URI of `text`, or nothing with `error` saying why not.
std::optional<Uri> ParseUri(std::string_view text, UriError& error);

// The same, with `error` saying why not in English, naming the attribute at fault.
std::optional<Uri> ParseUri(std::string_view text, std::string& error);

// The error in English, as a developer reads it.
std::string DescribeUriError(const UriError& error);

// The URI text of the attributes given, in the order token, manufacturer, model, serial, slot-id, object,
// type, id. Every byte outside RFC 3986's unreserved characters is percent-encoded (upper-case hex), the
// id's every byte. The attributes this unit keeps no value of are not written.
std::string FormatUri(const Uri& uri);

// The percent-encoding of `bytes`: unreserved characters as they are (unless `everyByte`), every other
// byte as "%XY".
std::string PercentEncode(std::string_view bytes, bool everyByte = false);

// The `type` that names objects of the class; nothing for a class the standard gives no name.
std::optional<std::string> UriTypeOf(CK_OBJECT_CLASS objectClass);

} // namespace p11
