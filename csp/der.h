// DER encodings of OpenSSL objects into our byte strings.
#pragma once

#include "csp/provider.h"

#include <openssl/crypto.h>

// `encode` is one of OpenSSL's i2d functions for the value's type; false when it fails.
template <typename T, typename Fn> bool EncodeDer(T* value, Fn encode, ByteString& out) {
    unsigned char* bytes = nullptr;
    const int length = encode(value, &bytes);
    if (length <= 0) {
        return false;
    }
    out.assign(bytes, bytes + length);
    OPENSSL_free(bytes);
    return true;
}
