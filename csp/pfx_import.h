// Importing a PFX/PKCS#12 file onto the token: its RSA private key goes into a new key container,
// with the certificate that holds the key's public key.
//
// Everything in the file is parsed and chosen before the token is touched; then the PIN is
// presented, a new container opened, the key imported and the certificate attached. An import
// that fails once the key is on the token takes the key off again, so a failure leaves nothing.
//
// Outcome: true when key and certificate are on the token. A failing step writes one line into
// `errorText` ("Failed to …! errCode= 0x%08x") and its code into `errorCode`: the CK_RV or provider
// refusal (kCsp… in csp/provider.h) for token steps, a kPfx… code for the file's contents. A wrong
// password gives kPfxWrongPassword (86), which callers tell apart from every other failure.
// Failures to open or read the file, a file above kPfxMaxFileSize and the empty file leave text
// and code alone and say so on the standard streams instead.
#pragma once

#include "csp/provider.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::uint32_t kPfxWrongPassword = 86;      // the file's integrity check failed
inline constexpr std::uint32_t kPfxUnreadable = 0x8C501001; // not PKCS#12, or its contents do not open
inline constexpr std::uint32_t kPfxNoKey = 0x8C501002;      // the file holds no private key
inline constexpr std::uint32_t kPfxNotRsa = 0x8C501003;     // the key is not an RSA key
inline constexpr std::uint32_t kPfxNoMatchingCertificate = 0x8C501004; // no certificate holds the key
inline constexpr std::uint32_t kPfxBadPassword = 0x8C501005;           // the password is not valid UTF-16
inline constexpr std::uint32_t kPfxInternal = 0x8C501006;              // memory or the crypto library failed

inline constexpr std::size_t kPfxMaxFileSize = std::size_t{16} << 20;

// What the import takes from the file.
struct PfxContents {
    RsaKeyMaterial key;
    std::vector<std::uint8_t> certificate; // DER
    std::string label;                     // UTF-8; may be empty
};

// The parsing step: decodes the file's bytes with the password and picks the RSA key and the
// certificate holding its public key. 0, or the kPfx… code of the failure, with `step` naming
// what failed. Touches no token.
std::uint32_t ReadPfx(std::span<const std::uint8_t> data, std::u16string_view password, PfxContents& out,
                      const char*& step);

bool ImportPfxToToken(std::string& errorText, std::uint32_t& errorCode, std::u16string_view pin,
                      const std::filesystem::path& path, std::u16string_view password);
