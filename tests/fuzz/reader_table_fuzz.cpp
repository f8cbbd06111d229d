// The software token's reader table on any text. A table that parses must write out as text that
// parses to the same table.
#include "softtoken/bytes.h"
#include "softtoken/storage.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    softtoken::ReaderTable table;
    try {
        table = softtoken::ParseReaderTable(text, "readers");
    } catch (const softtoken::FormatError&) {
        return 0;
    }
    FUZZ_CHECK(softtoken::ParseReaderTable(softtoken::ReaderTableText(table), "readers") == table);
    return 0;
}
