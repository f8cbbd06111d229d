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

#include <cstdint>
#include <ctime>
#include <functional>
#include <openssl/x509.h>
#include <optional>
#include <string>
#include <vector>

// Language keys of the viewer and of the field names.
namespace certkey {
inline constexpr int kGeneralTab = 320;
inline constexpr int kDetailsTab = 321;
inline constexpr int kSaveButton = 322;
inline constexpr int kCloseButton = 323;
inline constexpr int kInformation = 324;
inline constexpr int kIssuedTo = 325;
inline constexpr int kIssuedBy = 326;
inline constexpr int kValidFromTo = 327; // "valid from", followed by the date
inline constexpr int kValidUntil = 328;  // the word between the two dates
inline constexpr int kPurposes = 329;
inline constexpr int kFieldColumn = 330;
inline constexpr int kValueColumn = 331;
inline constexpr int kVersion = 332;
inline constexpr int kSerialNumber = 333;
inline constexpr int kSignatureAlgorithm = 334;
inline constexpr int kSignatureHash = 335;
inline constexpr int kIssuer = 336;
inline constexpr int kValidFrom = 337;
inline constexpr int kValidTo = 338;
inline constexpr int kSubject = 339;
inline constexpr int kPublicKey = 340;
inline constexpr int kPublicKeyParameters = 341;
inline constexpr int kKeyUsage = 342;
inline constexpr int kExtendedKeyUsage = 343;
inline constexpr int kBasicConstraints = 344;
inline constexpr int kSubjectKeyId = 345;
inline constexpr int kAuthorityKeyId = 346;
inline constexpr int kSubjectAltName = 347;
inline constexpr int kCrlDistributionPoints = 348;
inline constexpr int kAuthorityInfoAccess = 349;
inline constexpr int kCertificatePolicies = 350;
inline constexpr int kThumbprintSha1 = 351;
inline constexpr int kThumbprintSha256 = 352;
// Key usage bits 0 (digitalSignature) to 8 (decipherOnly): keys 354 to 362.
inline constexpr int kFirstKeyUsageBit = 354;
inline constexpr int kServerAuth = 363;
inline constexpr int kClientAuth = 364;
inline constexpr int kCodeSigning = 365;
inline constexpr int kEmailProtection = 366;
inline constexpr int kTimeStamping = 367;
inline constexpr int kOcspSigning = 368;
inline constexpr int kAnyExtendedKeyUsage = 369;
inline constexpr int kSmartcardLogon = 370;
inline constexpr int kDocumentSigning = 371;
inline constexpr int kSubjectType = 372;
inline constexpr int kSubjectTypeCa = 373;
inline constexpr int kSubjectTypeEndEntity = 374;
inline constexpr int kPathLength = 375;
inline constexpr int kNone = 376;
inline constexpr int kKeyId = 377;
inline constexpr int kCertificateIssuer = 378;
inline constexpr int kCertificateSerial = 379;
inline constexpr int kCannotRead = 380;
inline constexpr int kWriteFailed = 381;
inline constexpr int kDerFilter = 382;
inline constexpr int kPemFilter = 383;
inline constexpr int kSaveCaption = 384;
inline constexpr int kAllPurposes = 385;
} // namespace certkey

// The text of a language key. The viewer passes a lookup of the language file.
using CertificateText = std::function<std::u16string(int key)>;
// The lookup of the shipped language file ("<key>=").
std::u16string CertificateLanguageText(int key);

struct CertificateField {
    int labelKey = 0;      // the field's name; 0 for an extension known only by its OID
    std::u16string oid;    // dotted, for extensions; empty otherwise
    std::u16string value;  // one line, for the list
    std::u16string detail; // the full text for the pane below the list
    bool critical = false;
    std::optional<std::time_t> time; // valid from / to: the value is UTC text, a viewer shows local time
};

struct CertificateGeneral {
    std::u16string issuedTo; // the subject's common name, else the subject string
    std::u16string issuedBy; // the same for the issuer
    std::time_t validFrom = 0;
    std::time_t validTo = 0;
    // Key usage names, then extended key usage names (an unknown one dotted); when the certificate
    // limits neither, the text of kAllPurposes alone.
    std::vector<std::u16string> purposes;
};

struct CertificateFields {
    CertificateGeneral general;
    std::vector<CertificateField> details;
};

CertificateFields ReadCertificateFields(const X509& cert,
                                        const CertificateText& text = CertificateLanguageText);

// Bytes as lower-case hex, with `separator` between bytes (none when empty).
std::u16string HexBytes(const unsigned char* data, std::size_t size, std::u16string_view separator = u" ");

// The certificate's encodings as a file holds them; empty when it cannot be encoded.
std::vector<std::uint8_t> CertificateDer(const X509& cert);
std::string CertificatePem(const X509& cert);
