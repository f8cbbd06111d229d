#include "softtoken/crypto.h"

#include "base/openssl_ptr.h"

#include <climits>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

namespace softtoken {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

void Check(int ok, const char* what) {
    if (ok != 1) {
        throw CryptoError(what);
    }
}

// OpenSSL takes most lengths as int: a longer one is refused, never cut short.
int IntLength(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw CryptoError("the data is too long");
    }
    return static_cast<int>(size);
}

EvpCipherCtxPtr NewGcm(const Bytes& key, const std::uint8_t* nonce, bool encrypt) {
    if (key.size() != kKeySize) {
        throw CryptoError("wrong key size");
    }
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        throw std::bad_alloc();
    }
    Check(EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce, encrypt ? 1 : 0),
          "cipher setup failed");
    return ctx;
}

} // namespace

void RandomBytes(std::uint8_t* out, std::size_t size) {
    // RAND_bytes takes an int; a longer request is served in pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    while (size != 0) {
        const std::size_t n = size < kPiece ? size : kPiece;
        Check(RAND_bytes(out, static_cast<int>(n)), "no random numbers");
        out += n;
        size -= n;
    }
}

Bytes RandomBytes(std::size_t size) {
    Bytes out(size);
    RandomBytes(out.data(), size);
    return out;
}

bool IsAcceptableCost(const KdfCost& cost) {
    switch (cost.kdf) {
    case PinKdf::Pbkdf2Sha512:
        return cost.iterations >= 1 && cost.iterations <= kMaxPbkdf2Iterations;
    case PinKdf::Scrypt:
        // The bounds on n, r and p come first and keep the products from overflowing.
        return cost.n >= 2 && cost.n <= kMaxScryptMemoryFactor && (cost.n & (cost.n - 1)) == 0 &&
               cost.r >= 1 && cost.r <= kMaxScryptR && cost.p >= 1 && cost.p <= kMaxScryptP &&
               cost.n * cost.r <= kMaxScryptMemoryFactor && cost.n * cost.r * cost.p <= kMaxScryptWork;
    }
    return false;
}

namespace {

void Scrypt(std::string_view pin, const Bytes& salt, const KdfCost& cost, Bytes& out) {
    EvpKdfPtr kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
    if (!kdf) {
        throw CryptoError("no scrypt");
    }
    EvpKdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) {
        throw std::bad_alloc();
    }
    static char empty = 0; // an empty PIN still needs a pointer
    std::uint64_t n = cost.n;
    std::uint32_t r = cost.r;
    std::uint32_t p = cost.p;
    // Room for the largest cost IsAcceptableCost lets through, and no more.
    std::uint64_t maxMemory = 128 * kMaxScryptMemoryFactor + (std::uint64_t{1} << 24);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          pin.empty() ? &empty : const_cast<char*>(pin.data()), pin.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                          salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxMemory),
        OSSL_PARAM_construct_end(),
    };
    Check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params), "PIN hashing failed");
}

} // namespace

PinKeys DerivePinKeys(std::string_view pin, const Bytes& salt, const KdfCost& cost) {
    if (!IsAcceptableCost(cost)) {
        throw CryptoError("the PIN hashing cost is out of range");
    }
    Bytes derived(2 * kKeySize);
    if (cost.kdf == PinKdf::Scrypt) {
        Scrypt(pin, salt, cost, derived);
    } else {
        Check(PKCS5_PBKDF2_HMAC(pin.data(), IntLength(pin.size()), salt.data(), IntLength(salt.size()),
                                static_cast<int>(cost.iterations), EVP_sha512(), IntLength(derived.size()),
                                derived.data()),
              "PIN hashing failed");
    }
    PinKeys keys;
    keys.verifier.assign(derived.begin(), derived.begin() + kKeySize);
    keys.kek.assign(derived.begin() + kKeySize, derived.end());
    return keys;
}

bool EqualInConstantTime(const Bytes& a, const Bytes& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes Seal(const Bytes& key, const Bytes& plain, std::string_view context) {
    Bytes out(kNonceSize + plain.size() + kTagSize);
    RandomBytes(out.data(), kNonceSize);
    EvpCipherCtxPtr ctx = NewGcm(key, out.data(), true);
    int len = 0;
    Check(EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                            IntLength(context.size())),
          "sealing failed");
    std::uint8_t* cipher = out.data() + kNonceSize;
    if (!plain.empty()) {
        Check(EVP_EncryptUpdate(ctx.get(), cipher, &len, plain.data(), IntLength(plain.size())),
              "sealing failed");
    }
    Check(EVP_EncryptFinal_ex(ctx.get(), cipher + plain.size(), &len), "sealing failed");
    Check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + plain.size()),
          "sealing failed");
    return out;
}

std::optional<Bytes> Open(const Bytes& key, const Bytes& sealed, std::string_view context) {
    if (sealed.size() < kNonceSize + kTagSize) {
        return std::nullopt;
    }
    const std::size_t size = sealed.size() - kNonceSize - kTagSize;
    EvpCipherCtxPtr ctx = NewGcm(key, sealed.data(), false);
    Bytes plain(size);
    int len = 0;
    Check(EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                            IntLength(context.size())),
          "opening failed");
    if (size != 0) {
        Check(EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data() + kNonceSize, IntLength(size)),
              "opening failed");
    }
    Bytes tag(sealed.end() - kTagSize, sealed.end());
    Check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()), "opening failed");
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + size, &len) != 1) {
        return std::nullopt;
    }
    return plain;
}

Bytes Sha1(const std::uint8_t* data, std::size_t size) {
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(data, size, out.data());
    return out;
}

std::size_t RsaModulusBytes(const Bytes& modulus) {
    std::size_t i = 0;
    while (i < modulus.size() && modulus[i] == 0) {
        ++i;
    }
    return modulus.size() - i;
}

std::size_t RsaModulusBits(const Bytes& modulus) {
    std::size_t i = 0;
    while (i < modulus.size() && modulus[i] == 0) {
        ++i;
    }
    if (i == modulus.size()) {
        return 0;
    }
    std::size_t bits = (modulus.size() - i) * 8;
    for (std::uint8_t top = modulus[i]; (top & 0x80) == 0; top <<= 1) {
        --bits;
    }
    return bits;
}

namespace {

void PushNumber(OSSL_PARAM_BLD* bld, std::vector<SecretBigNumPtr>& keep, const char* name,
                const Bytes* value) {
    if (value == nullptr || value->empty()) {
        return;
    }
    SecretBigNumPtr bn(BN_secure_new());
    if (!bn || BN_bin2bn(value->data(), IntLength(value->size()), bn.get()) == nullptr) {
        throw std::bad_alloc();
    }
    Check(OSSL_PARAM_BLD_push_BN(bld, name, bn.get()), "key setup failed");
    keep.push_back(std::move(bn));
}

EvpPkeyPtr MakeRsaKey(const RsaPrivateParts& key, int selection = EVP_PKEY_KEYPAIR) {
    ParamBuildPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) {
        throw std::bad_alloc();
    }
    std::vector<SecretBigNumPtr> keep;
    PushNumber(bld.get(), keep, OSSL_PKEY_PARAM_RSA_N, key.modulus);
    PushNumber(bld.get(), keep, OSSL_PKEY_PARAM_RSA_E, key.publicExponent);
    PushNumber(bld.get(), keep, OSSL_PKEY_PARAM_RSA_D, key.privateExponent);
    const bool crt = key.prime1 && key.prime2 && key.exponent1 && key.exponent2 && key.coefficient &&
                     !key.prime1->empty() && !key.prime2->empty() && !key.exponent1->empty() &&
                     !key.exponent2->empty() && !key.coefficient->empty();
    if (crt) {
        PushNumber(bld.get(), keep, OSSL_PKEY_PARAM_RSA_FACTOR1, key.prime1);
        PushNumber(bld.get(), keep, OSSL_PKEY_PARAM_RSA_FACTOR2, key.prime2);
        PushNumber(bld.get(), keep, OSSL_PKEY_PARAM_RSA_EXPONENT1, key.exponent1);
        PushNumber(bld.get(), keep, OSSL_PKEY_PARAM_RSA_EXPONENT2, key.exponent2);
        PushNumber(bld.get(), keep, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, key.coefficient);
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) {
        throw std::bad_alloc();
    }
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx) {
        throw CryptoError("no RSA");
    }
    EVP_PKEY* raw = nullptr;
    Check(EVP_PKEY_fromdata_init(ctx.get()), "key setup failed");
    Check(EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()), "the key is not a usable RSA key");
    return EvpPkeyPtr(raw);
}

} // namespace

Bytes RsaSign(const RsaPrivateParts& key, RsaSignMode mode, const std::uint8_t* data, std::size_t size) {
    auto pkey = MakeRsaKey(key);
    std::size_t sigLen = static_cast<std::size_t>(EVP_PKEY_get_size(pkey.get()));
    Bytes sig(sigLen);
    if (mode == RsaSignMode::Raw) {
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
        if (!ctx) {
            throw std::bad_alloc();
        }
        Check(EVP_PKEY_sign_init(ctx.get()), "signing failed");
        Check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), "signing failed");
        Check(EVP_PKEY_sign(ctx.get(), sig.data(), &sigLen, data, size), "signing failed");
    } else {
        EvpMdCtxPtr md(EVP_MD_CTX_new());
        if (!md) {
            throw std::bad_alloc();
        }
        EVP_PKEY_CTX* pctx = nullptr;
        Check(EVP_DigestSignInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, pkey.get(), nullptr),
              "signing failed");
        Check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING), "signing failed");
        Check(EVP_DigestSign(md.get(), sig.data(), &sigLen, data, size), "signing failed");
    }
    sig.resize(sigLen);
    return sig;
}

bool RsaVerify(const Bytes& modulus, const Bytes& publicExponent, RsaSignMode mode, const std::uint8_t* data,
               std::size_t size, const std::uint8_t* signature, std::size_t signatureSize) {
    RsaPrivateParts parts;
    parts.modulus = &modulus;
    parts.publicExponent = &publicExponent;
    auto pkey = MakeRsaKey(parts, EVP_PKEY_PUBLIC_KEY);
    if (mode == RsaSignMode::Raw) {
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
        if (!ctx) {
            throw std::bad_alloc();
        }
        Check(EVP_PKEY_verify_init(ctx.get()), "verification failed");
        Check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), "verification failed");
        // Anything but 1 is a signature that does not match: a bad padding, a value above the modulus.
        return EVP_PKEY_verify(ctx.get(), signature, signatureSize, data, size) == 1;
    }
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    if (!md) {
        throw std::bad_alloc();
    }
    EVP_PKEY_CTX* pctx = nullptr;
    Check(EVP_DigestVerifyInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, pkey.get(), nullptr),
          "verification failed");
    Check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING), "verification failed");
    return EVP_DigestVerify(md.get(), signature, signatureSize, data, size) == 1;
}

namespace {

Bytes NumberOf(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    Check(EVP_PKEY_get_bn_param(key, name, &raw), "the new key lacks a component");
    SecretBigNumPtr bn(raw);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

// OpenSSL calls this while it searches for primes; the caller's function is kept as the context's data.
int GenerationProgress(EVP_PKEY_CTX* ctx) {
    const auto* progress = static_cast<const std::function<bool()>*>(EVP_PKEY_CTX_get_app_data(ctx));
    return (*progress)() ? 1 : 0;
}

} // namespace

std::optional<RsaKeyPair> RsaGenerate(unsigned bits, const std::function<bool()>& progress) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx) {
        throw CryptoError("no RSA");
    }
    Check(EVP_PKEY_keygen_init(ctx.get()), "key generation failed");
    Check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)), "key generation failed");
    SecretBigNumPtr exponent(BN_new());
    if (!exponent || BN_set_word(exponent.get(), kRsaPublicExponent) != 1) {
        throw std::bad_alloc();
    }
    Check(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()), "key generation failed");
    bool stopped = false;
    const std::function<bool()> watch = [&] {
        stopped = stopped || !progress();
        return !stopped;
    };
    EVP_PKEY_CTX_set_app_data(ctx.get(), const_cast<std::function<bool()>*>(&watch));
    EVP_PKEY_CTX_set_cb(ctx.get(), GenerationProgress);
    EVP_PKEY* raw = nullptr;
    const int ok = EVP_PKEY_generate(ctx.get(), &raw);
    EvpPkeyPtr key(raw);
    if (stopped) {
        return std::nullopt;
    }
    Check(ok, "key generation failed");
    RsaKeyPair pair;
    pair.modulus = NumberOf(key.get(), OSSL_PKEY_PARAM_RSA_N);
    pair.publicExponent = NumberOf(key.get(), OSSL_PKEY_PARAM_RSA_E);
    pair.privateExponent = NumberOf(key.get(), OSSL_PKEY_PARAM_RSA_D);
    pair.prime1 = NumberOf(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    pair.prime2 = NumberOf(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    pair.exponent1 = NumberOf(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
    pair.exponent2 = NumberOf(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
    pair.coefficient = NumberOf(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    return pair;
}

} // namespace softtoken
