// A certificate taken apart into the rows a certificate viewer shows: the General tab's few values and
// the Details tab's list of fields, each with a language key for its name and a text for its value.
// No widgets: the viewer dialog and the command-line tool share it.
//
// Texts follow what people know from system certificate viewers:
//   - serial number, key identifiers, key usage bits and unknown extensions as lower-case hex bytes
//     separated by spaces ("0a 1b 2c");
//   - thumbprints as lower-case hex without spaces, the form viewers show and people paste into
//     searches;
//   - signature algorithms by their short platform names ("sha256RSA", hash "sha256");
//   - the public key as "RSA (2048 Bits)", its detail the hex of the subject public key bit string;
//   - issuer and subject as SubjectString, their detail one "KEY = value" line per attribute;
//   - extensions in the certificate's order; the ones named below as readable text, any other by its
//     dotted OID with the hex of its value.
// Names of purposes, key usages and the words inside values come from the language file through the
// lookup the caller passes, so a test can check the keys themselves.
#pragma once

#include "text/lang_keys.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <openssl/x509.h>
#include <optional>
#include <string>
#include <vector>

// The text of a language key; the viewer passes the program's lookup, a test a stand-in.
using CertificateText = std::function<std::u16string(LangKey key)>;

struct CertificateField {
    std::optional<LangKey> labelKey; // the field's name; none for an extension known only by its OID
    std::u16string oid;              // dotted, for extensions; empty otherwise
    std::u16string value;            // one line, for the list
    std::u16string detail;           // the full text for the pane below the list; a line break
                                     // inside a name of a list shows as an escape (text/visible_text.h)
    bool critical = false;
    std::optional<std::time_t> time; // valid from / to: the value is UTC text, a viewer shows local time
};

struct CertificateGeneral {
    std::u16string issuedTo; // the subject's common name, else the subject string
    std::u16string issuedBy; // the same for the issuer
    std::time_t validFrom = 0;
    std::time_t validTo = 0;
    // Key usage names, then extended key usage names (an unknown one dotted); when the certificate
    // limits neither, the text of LangKey::kAllPurposes alone.
    std::vector<std::u16string> purposes;
};

struct CertificateFields {
    CertificateGeneral general;
    std::vector<CertificateField> details;
};

// Names and words from the program's language file.
CertificateFields ReadCertificateFields(const X509& cert);
// Names and words from `text`.
CertificateFields ReadCertificateFields(const X509& cert, const CertificateText& text);

// Bytes as lower-case hex, with `separator` between bytes (none when empty).
std::u16string HexBytes(const unsigned char* data, std::size_t size, std::u16string_view separator = u" ");

// The certificate's encodings as a file holds them; empty when it cannot be encoded.
std::vector<std::uint8_t> CertificateDer(const X509& cert);
std::string CertificatePem(const X509& cert);
