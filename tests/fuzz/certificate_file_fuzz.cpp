// The reading of a certificate file for its installation, on any bytes as the file: PEM or DER, and
// the check that a certificate came out.
#include "csp/install_certificate.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <openssl/x509.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> contents(data, size);
    const std::vector<std::uint8_t> der = CertificateBytes(contents);
    FUZZ_CHECK(der.size() <= size);
    if (const auto certificate = CertificateOfFile(contents)) {
        FUZZ_CHECK(*certificate == der);
        const unsigned char* p = certificate->data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate->size()));
        FUZZ_CHECK(cert != nullptr);
        X509_free(cert);
    }
    return 0;
}
