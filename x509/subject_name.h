// Subject names as text, the way the certificate pages show and search them.
//
// SubjectString gives the X.500 text of a DER Name: the RDNs in the reverse of their encoded order
// (the most general last, as people read a distinguished name), ", " between RDNs and " + " between
// the attributes of one multi-valued RDN (in their encoded order). Each attribute is KEY=value with
// the short keys of the table in subject_name.cpp, or OID.<dotted> for an attribute without one.
// The form is the one the platform's certificate tools print, so a name reads the same here as there.
//
// Values:
//   - string types: UTF8String as UTF-8 (a byte that starts no valid sequence stands for itself,
//     U+00xx); BMPString as UTF-16 big-endian, surrogate pairs kept; UniversalString as UCS-4
//     big-endian (values beyond U+10FFFF become U+FFFD); PrintableString, IA5String, NumericString,
//     VisibleString, T61String and the other 8-bit types byte for byte as Latin-1;
//   - a string is set in double quotes, inner double quotes doubled, when it is empty, begins or ends
//     with white space, or holds any of  , + = " < > # ;  or a line feed;
//   - an OCTET STRING gives "#" and the upper-case hex of its bytes, any other type "#" and the hex
//     of its whole encoding (tag and length included); neither is quoted.
// The text ends at the first U+0000 a value may carry, as a NUL-terminated name would.
// A blob that is empty or is not a DER Name (trailing bytes included) gives an empty text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <openssl/x509.h>
#include <span>
#include <string>
#include <string_view>

std::u16string SubjectString(std::span<const std::uint8_t> der);
// The same text for a decoded name (its DER encoding is formatted). A null name gives empty text.
std::u16string SubjectString(const X509_NAME* name);

// The name a certificate is shown under, cut from its subject text: the text after the first "CN="
// up to the next comma (or the end), then cut before the first "-MST:" (else "- MST:"), then before
// the first "-CMT:" (else "- CMT:"); tax and company codes that issuers append to the common name.
// No "CN=" gives an empty name. Spaces are kept and quoting is not undone: a quoted common name
// holding a comma gives its opening quote and the text up to that comma.
std::u16string CertificateDisplayName(std::u16string_view subject);
