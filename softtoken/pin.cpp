#include "pin.h"

#include "crypto.h"

#include <cstdlib>
#include <string>

namespace softtoken {

std::uint32_t KdfIterationsSetting() {
    const char* text = std::getenv("IXA_SOFTTOKEN_KDF_ITERATIONS");
    if (text == nullptr || *text == '\0') {
        return kDefaultKdfIterations;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || value < 1 || value > 10000000 || text[0] == '-' || text[0] == '+') {
        return kDefaultKdfIterations;
    }
    return static_cast<std::uint32_t>(value);
}

PinRecord MakePinRecord(std::string_view pin, const Bytes& tokenKey, std::uint8_t maxTries,
                        const std::string& wrapContext) {
    PinRecord record;
    record.set = true;
    record.maxTries = maxTries;
    record.triesLeft = maxTries;
    record.iterations = KdfIterationsSetting();
    record.salt = RandomBytes(kSaltSize);
    PinKeys keys = DerivePinKeys(pin, record.salt, record.iterations);
    record.verifier = std::move(keys.verifier);
    record.wrappedTokenKey = Seal(keys.kek, tokenKey, wrapContext);
    return record;
}

PinCheck CheckPin(PinRecord& record, std::string_view pin, const std::string& wrapContext, Bytes& tokenKey) {
    if (!record.set) {
        return PinCheck::NotSet;
    }
    if (record.triesLeft == 0) {
        return PinCheck::Locked;
    }
    PinKeys keys = DerivePinKeys(pin, record.salt, record.iterations);
    if (!EqualInConstantTime(keys.verifier, record.verifier)) {
        --record.triesLeft;
        return PinCheck::Incorrect;
    }
    std::optional<Bytes> key = Open(keys.kek, record.wrappedTokenKey, wrapContext);
    if (!key || key->size() != kKeySize) {
        throw FormatError("the wrapped token key is damaged");
    }
    tokenKey = std::move(*key);
    record.triesLeft = record.maxTries;
    return PinCheck::Correct;
}

} // namespace softtoken
