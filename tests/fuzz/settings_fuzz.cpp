// The settings INI reader on any text. Whatever the text, the program key halves stay 8 bytes long,
// since the language files and the unlock codes cannot be read with any other.
#include "tests/fuzz/fuzz_check.h"
#include "text/settings.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Settings settings = Settings::Defaults();
    ApplySettingsText(settings, std::string_view(reinterpret_cast<const char*>(data), size));
    FUZZ_CHECK(settings.programKey1.size() == 8 && settings.programKey2.size() == 8);
    FUZZ_CHECK(!settings.middleware.empty());
    return 0;
}
