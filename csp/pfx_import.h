// Importing a PFX/PKCS#12 file onto the token: its RSA private key goes into a new key container,
// with the certificate that holds the key's public key.
//
// Everything in the file is parsed and chosen before the token is touched; then the PIN is
// presented, a new container opened, the key imported and the certificate attached. An import
// that fails once the key is on the token takes the key off again, so a failure leaves nothing.
// The import can be repeated: a key on the token already (found by its CKA_ID, the SHA-1 of its
// modulus) is completed in its own container with whatever of the public key, the private key and
// the certificate it lacks, in that order, and nothing is written twice.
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
inline constexpr std::uint32_t kPfxIterationsTooHigh = 0x8C501007; // a key derivation asks for too much work
inline constexpr std::uint32_t kPfxKeyUnusable = 0x8C501008;       // the token cannot use the key
// The codes that blame the file's contents, from kPfxUnreadable to kPfxKeyUnusable.
inline constexpr bool IsPfxFileCode(std::uint32_t code) {
    return code >= kPfxUnreadable && code <= kPfxKeyUnusable;
}

inline constexpr std::size_t kPfxMaxFileSize = std::size_t{16} << 20;

// Every key the file's password opens (the integrity MAC, each encrypted part, each encrypted private
// key) is derived with the iteration count the file itself names, and a hostile count of 2^31 keeps
// the import busy for many minutes before it can even say the password is wrong. Real files use 2,048
// to about 600,000. One derivation of a million iterations takes about a second here in the slowest
// case (PBKDF2 with HMAC-SHA1 for a 256-bit key; the PKCS#12 derivation with SHA-1 is twice as fast),
// so a file is refused, before any derivation, when one count is above the first figure or all of
// them together are above the second: a file that passes opens in a few seconds at worst. scrypt's
// cost counts as N·r·p iterations. Every count the file shows without its password is checked before
// the first derivation; a key inside an encrypted part is checked once that part is open, before its
// own derivation.
inline constexpr std::uint64_t kPfxMaxIterations = 1'000'000;
inline constexpr std::uint64_t kPfxMaxTotalIterations = 3 * kPfxMaxIterations;

// What the import takes from the file.
struct PfxContents {
    RsaKeyMaterial key;
    std::vector<std::uint8_t> certificate; // DER
    std::string label;                     // UTF-8; may be empty
};

// The parsing step: decodes the file's bytes with the password and picks the RSA key (the file's first)
// and the certificate holding its public key. 0, or the kPfx… code of the failure, with `step` naming
// what failed. Touches no token.
std::uint32_t ReadPfx(std::span<const std::uint8_t> data, std::u16string_view password, PfxContents& out,
                      const char*& step);

// What an import did: the container, whether the key was on the token already, and the objects
// written (none when the file's key, public key and certificate were all there).
struct PfxImportResult {
    std::string container;
    bool existing = false;
    std::vector<ContainerPart> created;
};

bool ImportPfxToToken(std::string& errorText, std::uint32_t& errorCode, std::u16string_view pin,
                      const std::filesystem::path& path, std::u16string_view password,
                      PfxImportResult* result = nullptr);
