// The software token's token-file decoder. The bytes are decoded as they are, and also as the body of
// a file with a good header and checksum (the first byte picks the format version, modulo 3), since the
// checksum would otherwise turn away almost every input. A file that decodes must encode into one
// that decodes to the same record.
#include "softtoken/crypto.h"
#include "softtoken/token_file.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

void Decode(const softtoken::Bytes& file) {
    softtoken::TokenRecord record;
    try {
        record = softtoken::DecodeTokenFile(file);
    } catch (const softtoken::FormatError&) {
        return;
    }
    FUZZ_CHECK(softtoken::DecodeTokenFile(softtoken::EncodeTokenFile(record)) == record);
}

void PutU32(softtoken::Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Decode(softtoken::Bytes(data, data + size));
    if (size == 0) {
        return 0;
    }
    softtoken::Bytes file = softtoken::ToBytes("IXASTOKN");
    PutU32(file, data[0] % 3 + 1);
    PutU32(file, static_cast<std::uint32_t>(size - 1));
    file.insert(file.end(), data + 1, data + size);
    const softtoken::Bytes digest = softtoken::Sha256(file.data(), file.size());
    file.insert(file.end(), digest.begin(), digest.end());
    Decode(file);
    return 0;
}
