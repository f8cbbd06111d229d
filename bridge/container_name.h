// The container name of an object whose module keeps no container-name attribute, derived from the
// attributes every PKCS#11 tool writes.
//
// Tools give the objects of one key pair (private key, public key, certificate) one CKA_ID, so the
// CKA_ID names the container. The mapping between a CKA_ID (a non-empty byte string) and a name:
//
//   text form  The CKA_ID is well-formed UTF-8 of at least 5 characters, none of them a control
//              character (U+0000..U+001F, U+007F..U+009F), and is not itself in hex form. The name
//              is that text. The tool's own names ("{…}" UUIDs) are stored this way.
//   hex form   Every other CKA_ID. The name is the upper-case hex of its bytes (A-F, never a-f);
//              a CKA_ID of one or two bytes, whose hex would be shorter than 5 characters, is
//              written "ID:" followed by the hex ("ID:01", "ID:0A0B").
//
// A name is in hex form when it is an even number (at least 6) of characters 0-9 A-F, or "ID:"
// followed by 2 or 4 of them; the text form never produces such a name, so each name decodes in one
// way only. Hence both directions hold exactly:
//   IdFromName(NameFromId(id)) == id    for every non-empty CKA_ID;
//   NameFromId(*IdFromName(n)) == n     for every name IdFromName accepts.
// IdFromName refuses names no CKA_ID reads back as: shorter than 5 characters, control characters,
// malformed UTF-8.
//
// Objects without a CKA_ID (or with an empty one) are named by their CKA_LABEL: labels shorter than 5
// characters filled up with '_' on the right, labels that are not printable text in the hex form of
// their bytes; objects with neither are named "#" and their handle in hex, at
// least 4 digits, so no two of them fall into one container (deleting a container deletes them all).
// Every derived name is at least 5 characters long: the certificates page shows no shorter one.
#pragma once

#include <cstddef>
#include <optional>
#include <p11-kit/pkcs11.h>
#include <string>
#include <string_view>

namespace bridge {

inline constexpr std::size_t kMinNameLength = 5;

// The name of a non-empty CKA_ID.
std::string NameFromId(std::string_view id);

// The CKA_ID that reads back as `name`; nothing when there is none.
std::optional<std::string> IdFromName(std::string_view name);

// The name of an object without a CKA_ID but with a non-empty CKA_LABEL.
std::string NameFromLabel(std::string_view label);

// The name of an object with neither.
std::string NameFromHandle(CK_OBJECT_HANDLE object);

} // namespace bridge
