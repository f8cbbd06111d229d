// The certificate outline on any bytes: nothing it reads lies outside the input, and whatever OpenSSL
// decodes from canonical DER the outline finds too, with the same names and times, and the same RSA
// numbers when it gives any.
#include "base/openssl_ptr.h"
#include "tests/fuzz/fuzz_check.h"
#include "x509/certificate_outline.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <optional>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Encoded(const X509_NAME* name) {
    unsigned char* out = nullptr;
    const int length = i2d_X509_NAME(name, &out);
    Bytes bytes(out, out + std::max(length, 0));
    OPENSSL_free(out);
    return bytes;
}

bool Inside(std::span<const std::uint8_t> part, const std::uint8_t* data, std::size_t size) {
    return part.empty() || (part.data() >= data && part.data() + part.size() <= data + size);
}

std::optional<long long> Seconds(const ASN1_TIME* time) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(time, &tm) != 1) {
        return std::nullopt;
    }
    return static_cast<long long>(timegm(&tm));
}

Bytes Number(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    Bytes out;
    if (EVP_PKEY_get_bn_param(key, name, &bn) == 1) {
        out.resize(static_cast<std::size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
        BN_free(bn);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const std::optional<CertificateOutline> outline = ReadCertificateOutline(input);
    if (outline) {
        FUZZ_CHECK(Inside(outline->subject, data, size) && Inside(outline->issuer, data, size) &&
                   Inside(outline->publicKeyInfo, data, size));
        if (const auto key = ReadRsaPublicKey(outline->publicKeyInfo)) {
            FUZZ_CHECK(Inside(key->modulus, data, size) && Inside(key->exponent, data, size));
            FUZZ_CHECK(!key->modulus.empty() && key->modulus[0] != 0);
        }
    }

    const unsigned char* p = data;
    const X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
    if (!cert) {
        return 0;
    }
    // Only canonical DER: OpenSSL also takes BER forms the outline refuses on purpose.
    unsigned char* again = nullptr;
    const int length = i2d_X509(cert.get(), &again);
    const bool canonical =
        length > 0 && static_cast<std::size_t>(length) <= size && std::equal(again, again + length, data);
    OPENSSL_free(again);
    if (!canonical) {
        return 0;
    }
    const Bytes subject = Encoded(X509_get_subject_name(cert.get()));
    const Bytes issuer = Encoded(X509_get_issuer_name(cert.get()));
    if (!outline) {
        // OpenSSL reads a name whose SEQUENCE tag lacks the constructed bit and gives its bytes back as
        // they came; the outline refuses it, as the subject reader does. Nothing else may differ.
        FUZZ_CHECK(subject.empty() || subject[0] != 0x30 || issuer.empty() || issuer[0] != 0x30);
        return 0;
    }
    FUZZ_CHECK(std::ranges::equal(outline->subject, subject));
    FUZZ_CHECK(std::ranges::equal(outline->issuer, issuer));
    if (outline->notBefore) {
        FUZZ_CHECK(Seconds(X509_get0_notBefore(cert.get())) == outline->notBefore);
    }
    if (outline->notAfter) {
        FUZZ_CHECK(Seconds(X509_get0_notAfter(cert.get())) == outline->notAfter);
    }
    const EVP_PKEY* key = X509_get0_pubkey(cert.get());
    const auto numbers = ReadRsaPublicKey(outline->publicKeyInfo);
    // The numbers the outline gives are OpenSSL's. It may give none where OpenSSL reads a key (a
    // negative number, which OpenSSL reads as positive): the check then treats the key as unknown, which
    // never calls for a removal.
    if (numbers && key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        FUZZ_CHECK(std::ranges::equal(numbers->modulus, Number(key, OSSL_PKEY_PARAM_RSA_N)));
        FUZZ_CHECK(std::ranges::equal(numbers->exponent, Number(key, OSSL_PKEY_PARAM_RSA_E)));
    }
    return 0;
}
