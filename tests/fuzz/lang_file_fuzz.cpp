// The language file reader on any bytes as the file: Base64, deciphering with the program key, the
// UTF-16 clear text and the key lookups, searched and indexed. The same bytes are also taken as a clear text, which the
// cipher would otherwise keep the fuzzer from shaping. A clear text enciphered again must read back
// the same.
#include "tests/fuzz/fuzz_check.h"
#include "text/des3.h"
#include "text/lang_file.h"
#include "text/settings.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

Des3Context& ProgramKeyCipher() {
    static Des3Context* des = [] {
        auto* context = new Des3Context;
        const Settings defaults = Settings::Defaults();
        FUZZ_CHECK(context->SetKey(reinterpret_cast<const unsigned char*>(defaults.programKey1.c_str()),
                                   reinterpret_cast<const unsigned char*>(defaults.programKey2.c_str())));
        return context;
    }();
    return *des;
}

// The indexed lookup must answer exactly as the search over the text, for fixed keys and for every key
// that ends at one of the text's first '=' signs (the ones the index is built from).
void LookUpKeys(std::u16string_view clear) {
    const LangTextIndex index{std::u16string(clear)};
    const auto check = [&](std::u16string_view key) {
        const std::u16string value = FindKeyText(clear, key);
        FUZZ_CHECK(value.size() <= clear.size());
        FUZZ_CHECK(value.find(u"\r\n") == std::u16string::npos);
        FUZZ_CHECK(index.Find(key) == value);
    };
    for (const char16_t* key : {u"90=", u"1=", u"=", u"\r\n", u"0=", u"01=", u"1234567890=", u"12345678901="}) {
        check(key);
    }
    std::size_t equals = clear.find(u'=');
    for (int seen = 0; seen < 32 && equals != std::u16string_view::npos; ++seen) {
        for (std::size_t length = 1; length <= 12 && length <= equals; ++length) {
            check(clear.substr(equals - length, length + 1));
        }
        equals = clear.find(u'=', equals + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Des3Context& des = ProgramKeyCipher();

    const std::string clearBytes = DecipherLanguageFile(bytes, des);
    FUZZ_CHECK(clearBytes.size() % Des3Context::kBlockSize == 0);
    const std::u16string clear = ClearTextFromBytes(clearBytes);
    LookUpKeys(clear);

    const std::u16string shaped = ClearTextFromBytes(bytes);
    FUZZ_CHECK(shaped.find(u'\0') == std::u16string::npos);
    LookUpKeys(shaped);
    FUZZ_CHECK(ClearTextFromBytes(DecipherLanguageFile(EncipherLanguageText(shaped, des), des)) == shaped);
    return 0;
}
