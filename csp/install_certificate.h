// Installing a certificate file: the certificate goes to the key of the token it belongs to.
//
// The file (DER, or PEM text) is decoded, then offered to the provider container by container (the
// containers named by the token's public-key objects, in the order the search returns them), in each
// first to the key-exchange key and then to the signature key. The first key that accepts it, which
// the provider does only for the key whose public key the certificate holds, ends the search.
#pragma once

#include "token/context.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

inline constexpr std::uint8_t kInstallAccepted = 0;
inline constexpr std::uint8_t kInstallNotCerFile = 1;       // the name does not end in ".cer"
inline constexpr std::uint8_t kInstallUnreadable = 2;       // cannot be opened or read, or too large
inline constexpr std::uint8_t kInstallSearchInitFailed = 3; // C_FindObjectsInit of the key search
inline constexpr std::uint8_t kInstallSearchFailed = 4;     // C_FindObjects of the key search
inline constexpr std::uint8_t kInstallNoKeyAccepted = 5;    // no key of any container took it
inline constexpr std::uint8_t kInstallNotCertificate = 6;   // the contents are no certificate
inline constexpr std::uint8_t kInstallTokenRefused = 7;     // the key was found; the token did not store it

// Files are read whole up to this size; a larger one is refused (no certificate file comes near).
inline constexpr std::size_t kInstallMaxFileSize = std::size_t{1} << 20;

// True when the name contains a "." and its last four bytes are ".cer", in any case.
bool HasCerExtension(std::string_view name);

// The certificate's DER bytes from a file's contents. PEM is recognised by its END line standing
// anywhere but at the very start of the text (the text ends at the first 0 byte); the Base64
// between the BEGIN line before it and the END line is decoded, so text before the block does no
// harm. Anything else is taken as DER, as it is. Whether the bytes are a certificate is not checked.
std::vector<std::uint8_t> CertificateBytes(std::span<const std::uint8_t> contents);

// What the installation takes from a file's contents: the DER bytes of CertificateBytes when they
// decode as a certificate, else nullopt.
std::optional<std::vector<std::uint8_t>> CertificateOfFile(std::span<const std::uint8_t> contents);

// Attaches the certificate in the file to its key on the token. The key search runs on `context`,
// whose session is open and whose user is logged in; the containers are opened through the
// provider. Returns one of the kInstall… codes. The key whose public key the certificate holds ends
// the search whatever the token answers: when the token fails to store the certificate for it (full,
// say), the result is kInstallTokenRefused and `refusal`, when given, receives the token's CK_RV.
// A certificate attached to its key already is accepted without a write (TokenProvider::
// AttachCertificate); `unchanged`, when given, then tells whether nothing at all changed.
std::uint8_t InstallCertificateFile(const std::filesystem::path& path, TokenContext& context,
                                    CK_RV* refusal = nullptr, bool* unchanged = nullptr);
