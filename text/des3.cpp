#include "text/des3.h"

#include "base/secure_buffer.h"
#include "text/settings.h"

#include <cstring>
// OpenSSL's DES routines, deprecated since OpenSSL 3 in favour of EVP, rather than EVP: the first EVP
// cipher fetched loads OpenSSL's configuration and its default provider, some 2 MiB and milliseconds
// that start-up would spend only to decipher the language file. The same cipher from the same library.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/des.h>

struct Des3Context::KeySchedules {
    DES_key_schedule k1;
    DES_key_schedule k2;
};

Des3Context::Des3Context() = default;

Des3Context::~Des3Context() {
    release();
}

void Des3Context::release() noexcept {
    if (keys_) {
        OPENSSL_cleanse(keys_.get(), sizeof *keys_);
        keys_.reset();
    }
    ready_ = false;
}

bool Des3Context::SetProgramKey() {
    const Settings& settings = CurrentSettings();
    if (settings.programKey1.size() != kHalfKeySize || settings.programKey2.size() != kHalfKeySize) {
        release();
        return false;
    }
    return SetKey(reinterpret_cast<const unsigned char*>(settings.programKey1.c_str()),
                  reinterpret_cast<const unsigned char*>(settings.programKey2.c_str()));
}

bool Des3Context::SetKey(const unsigned char* k1, const unsigned char* k2) {
    release();
    keys_ = std::make_unique<KeySchedules>();
    DES_cblock half;
    // Unchecked: a key's parity bits are ignored by the cipher, and a weak key is the caller's choice.
    std::memcpy(half, k1, kHalfKeySize);
    DES_set_key_unchecked(&half, &keys_->k1);
    std::memcpy(half, k2, kHalfKeySize);
    DES_set_key_unchecked(&half, &keys_->k2);
    SecureWipe(half, sizeof half);
    ready_ = true;
    return ready_;
}

bool Des3Context::CryptBlock(const unsigned char* in, unsigned char* out, int flag) {
    if (!ready_) {
        std::memset(out, 0, kBlockSize);
        return false;
    }
    DES_cblock block;
    std::memcpy(block, in, kBlockSize);
    // EDE with K3 = K1: the two-key Triple-DES of the EVP cipher "DES-EDE-ECB".
    DES_ecb3_encrypt(&block, &block, &keys_->k1, &keys_->k2, &keys_->k1,
                     flag == 0 ? DES_ENCRYPT : DES_DECRYPT);
    std::memcpy(out, block, kBlockSize);
    SecureWipe(block, sizeof block);
    return true;
}
