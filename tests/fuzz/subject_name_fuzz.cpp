// The subject-string formatter on any bytes as a DER name, and the display name cut from its text.
// A blob that decodes as a name must give the same text whether it is formatted from the bytes or
// from the decoded name.
#include "tests/fuzz/fuzz_check.h"
#include "x509/subject_name.h"

#include <cstddef>
#include <cstdint>
#include <openssl/x509.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string subject = SubjectString(std::span<const std::uint8_t>(data, size));
    const std::u16string display = CertificateDisplayName(subject);
    FUZZ_CHECK(display.size() <= subject.size());
    FUZZ_CHECK(subject.find(u'\0') == std::u16string::npos);

    const unsigned char* p = data;
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(size));
    if (name != nullptr) {
        if (p == data + size) {
            FUZZ_CHECK(SubjectString(name) == subject);
        }
        X509_NAME_free(name);
    }
    return 0;
}
