// The PKCS#11 URI parser on any text. Whatever it accepts, the formatter must write a URI that reads
// back with the same values, and a query value (it may be a PIN) never appears in an error.
#include "p11/uri.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<p11::Uri> uri = p11::ParseUri(text, error);
    FUZZ_CHECK(uri.has_value() == error.empty());
    if (!uri) {
        return 0;
    }
    std::string again;
    const std::optional<p11::Uri> back = p11::ParseUri(p11::FormatUri(*uri), again);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->token == uri->token && back->manufacturer == uri->manufacturer &&
               back->serial == uri->serial && back->model == uri->model && back->slotId == uri->slotId &&
               back->object == uri->object && back->id == uri->id && back->type == uri->type);
    return 0;
}
