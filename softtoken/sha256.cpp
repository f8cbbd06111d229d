// The checksum of the token files, which C_Initialize reads. OpenSSL's SHA-256 routines, deprecated since
// OpenSSL 3 in favour of EVP, rather than SHA256() or EVP: those fetch the digest from OpenSSL's default
// provider, and the first fetch loads OpenSSL's configuration and the provider, some 2 MiB and
// milliseconds that a program binding the module would pay before it does anything with a key.
#include "softtoken/crypto.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace softtoken {

Bytes Sha256(const std::uint8_t* data, std::size_t size) {
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, data, size);
    SHA256_Final(out.data(), &context);
    OPENSSL_cleanse(&context, sizeof context);
    return out;
}

} // namespace softtoken
