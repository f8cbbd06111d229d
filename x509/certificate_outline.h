// What a list of certificates needs of a DER certificate, found by walking its structure rather than
// decoding it: the names as they are encoded, the validity period and an RSA public key.
//
// OpenSSL's full decoding (d2i_X509) costs about a hundred microseconds a certificate, most of it in
// decoding the public key; this walk costs a few. It checks the frame a certificate must have:
//   Certificate ::= SEQUENCE { tbsCertificate SEQUENCE, signatureAlgorithm SEQUENCE, signature BIT STRING }
// (bytes after it are passed over, as d2i_X509 passes them over), and tbsCertificate's fields in order up to
// the subjectPublicKeyInfo:
//   [0] version (optional), serialNumber INTEGER, signature SEQUENCE, issuer SEQUENCE,
//   validity SEQUENCE { two times }, subject SEQUENCE, subjectPublicKeyInfo SEQUENCE.
// It does not check the signature, the extensions or the names' insides: a value it accepts may still
// fail d2i_X509, and whoever decodes it in full then learns so.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

struct CertificateOutline {
    std::span<const std::uint8_t> issuer;        // the whole DER Name
    std::span<const std::uint8_t> subject;       // the whole DER Name
    std::span<const std::uint8_t> publicKeyInfo; // the whole SubjectPublicKeyInfo
    // Seconds since 1970, UTC; nullopt for a time that is not in DER form (UTCTime YYMMDDHHMMSSZ,
    // GeneralizedTime YYYYMMDDHHMMSSZ) or names no real moment.
    std::optional<long long> notBefore;
    std::optional<long long> notAfter;
};

// The outline of `der`, whose spans point into `der`; nullopt when it does not have a certificate's frame.
std::optional<CertificateOutline> ReadCertificateOutline(std::span<const std::uint8_t> der);

// An RSA key's numbers, big-endian without leading zero bytes, pointing into the key info.
struct RsaPublicNumbers {
    std::span<const std::uint8_t> modulus;
    std::span<const std::uint8_t> exponent;
};

// The numbers of a SubjectPublicKeyInfo whose algorithm is rsaEncryption; nullopt for another
// algorithm (RSA-PSS included), a malformed key or a number that is zero or negative.
std::optional<RsaPublicNumbers> ReadRsaPublicKey(std::span<const std::uint8_t> publicKeyInfo);

// A DER time element (tag included) as seconds since 1970, as the outline reads it.
std::optional<long long> ReadDerTime(std::span<const std::uint8_t> element);
