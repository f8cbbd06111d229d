// The token's cryptography, all of it from OpenSSL: randomness, PIN hashing, sealing secrets with
// AES-256-GCM, digests, RSA PKCS #1 v1.5 signatures and their verification, and RSA key generation.
#pragma once

#include "softtoken/bytes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace softtoken {

class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kKeySize = 32; // AES-256 keys, the token key and the PIN keys
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kSealOverhead = 28; // 12-byte nonce before, 16-byte tag after

void RandomBytes(std::uint8_t* out, std::size_t size);
Bytes RandomBytes(std::size_t size);

// How a PIN is hashed, and at what cost. PINs are set with scrypt, which makes every guess at a stolen file
// cost memory as well as time; PBKDF2-HMAC-SHA512 is what older files hold until their PIN is next used.
enum class PinKdf : std::uint8_t { Pbkdf2Sha512 = 1, Scrypt = 2 };
struct KdfCost {
    PinKdf kdf = PinKdf::Scrypt;
    std::uint32_t iterations = 0; // PBKDF2
    std::uint64_t n = 0;          // scrypt: CPU and memory cost, a power of two
    std::uint32_t r = 0;          // scrypt: block size
    std::uint32_t p = 0;          // scrypt: parallelism
    bool operator==(const KdfCost&) const = default;
};

// Bounds on what a file may ask for, far above any cost a PIN is set with, so that a doctored file cannot
// make a login run for minutes or take gigabytes while it holds the directory lock.
inline constexpr std::uint32_t kMaxPbkdf2Iterations = 10000000;
inline constexpr std::uint64_t kMaxScryptMemoryFactor = std::uint64_t{1} << 21; // n * r: 256 MiB
inline constexpr std::uint64_t kMaxScryptWork = std::uint64_t{1} << 23;         // n * r * p
inline constexpr std::uint32_t kMaxScryptR = 32;
inline constexpr std::uint32_t kMaxScryptP = 16;
bool IsAcceptableCost(const KdfCost& cost);

// One slow hash of a PIN gives two independent halves: a verifier, which is stored, and a key-encryption
// key, which never is and unwraps the token key. Throws CryptoError for a cost IsAcceptableCost refuses.
struct PinKeys {
    Bytes verifier;
    Bytes kek;
};
PinKeys DerivePinKeys(std::string_view pin, const Bytes& salt, const KdfCost& cost);

bool EqualInConstantTime(const Bytes& a, const Bytes& b);

// AES-256-GCM with a fresh random nonce; the result is nonce, ciphertext and tag. `context` is bound to the
// ciphertext as additional data, so a blob moved to another place no longer opens.
Bytes Seal(const Bytes& key, const Bytes& plain, std::string_view context);
// nullopt when the key is wrong or the blob was changed.
std::optional<Bytes> Open(const Bytes& key, const Bytes& sealed, std::string_view context);

Bytes Sha1(const std::uint8_t* data, std::size_t size);
Bytes Sha256(const std::uint8_t* data, std::size_t size);

// The components of an RSA private key as the object stores them (big-endian, unsigned). Any of the CRT
// parts may be empty.
struct RsaPrivateParts {
    const Bytes* modulus = nullptr;
    const Bytes* publicExponent = nullptr;
    const Bytes* privateExponent = nullptr;
    const Bytes* prime1 = nullptr;
    const Bytes* prime2 = nullptr;
    const Bytes* exponent1 = nullptr;
    const Bytes* exponent2 = nullptr;
    const Bytes* coefficient = nullptr;
};

// Size of a signature in bytes: the modulus length without leading zero bytes.
std::size_t RsaModulusBytes(const Bytes& modulus);
std::size_t RsaModulusBits(const Bytes& modulus);

// PKCS #1 v1.5 signature: over `data` as given (CKM_RSA_PKCS, the caller has built the DigestInfo), or over
// the SHA-256 DigestInfo of `data` (CKM_SHA256_RSA_PKCS).
enum class RsaSignMode { Raw, Sha256 };
Bytes RsaSign(const RsaPrivateParts& key, RsaSignMode mode, const std::uint8_t* data, std::size_t size);

// Whether `signature` is a PKCS #1 v1.5 signature of `data` (as RsaSign makes it) under the public key
// (modulus, publicExponent). The signature must be as long as the modulus; the caller checks that.
bool RsaVerify(const Bytes& modulus, const Bytes& publicExponent, RsaSignMode mode, const std::uint8_t* data,
               std::size_t size, const std::uint8_t* signature, std::size_t signatureSize);

// A new RSA key, every component big-endian and unsigned (Bytes wipe themselves).
struct RsaKeyPair {
    Bytes modulus, publicExponent, privateExponent, prime1, prime2, exponent1, exponent2, coefficient;
};
// Generates a key of `bits` bits with public exponent 65537. `progress` is called now and then while the
// primes are searched for; when it returns false the search stops and the result is nullopt. Throws
// CryptoError when generation fails for any other reason.
inline constexpr unsigned long kRsaPublicExponent = 65537;
std::optional<RsaKeyPair> RsaGenerate(unsigned bits, const std::function<bool()>& progress);

} // namespace softtoken
