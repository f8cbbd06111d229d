// The parsing step of the PFX import on any bytes as the file, with the password the seed files are
// made with. A file it accepts must give an RSA key with all its parts and a certificate.
#include "csp/pfx_import.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PfxContents contents;
    const char* step = "";
    const std::uint32_t code =
        ReadPfx(std::span<const std::uint8_t>(data, size), u"fuzz-Pfx-2468", contents, step);
    FUZZ_CHECK(step != nullptr && *step != '\0');
    if (code == 0) {
        FUZZ_CHECK(!contents.certificate.empty());
        FUZZ_CHECK(!contents.key.modulus.empty() && !contents.key.publicExponent.empty() &&
                   !contents.key.privateExponent.empty());
    }
    return 0;
}
