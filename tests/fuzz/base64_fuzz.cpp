// The lenient Base64 decoder on any text. Whatever it decodes, the encoder must give back text that
// decodes to the same bytes, and no more bytes come out than three for every four characters.
#include "tests/fuzz/fuzz_check.h"
#include "text/base64.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string decoded = Base64Decode(text);
    FUZZ_CHECK(decoded.size() <= size / 4 * 3 + 2);
    const std::string encoded =
        Base64Encode(reinterpret_cast<const unsigned char*>(decoded.data()), decoded.size());
    FUZZ_CHECK(Base64Decode(encoded) == decoded);
    return 0;
}
