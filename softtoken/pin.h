// PIN records: salted slow hashes, retry counters, and the token key wrapped under each PIN.
#pragma once

#include "token_file.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace softtoken {

// Cost of the PIN hash for PINs set from now on: PBKDF2-HMAC-SHA512 iterations, from
// IXA_SOFTTOKEN_KDF_ITERATIONS when that holds a number from 1 to 10000000, else kDefaultKdfIterations.
// A record keeps the cost it was made with, so changing the setting never locks anyone out.
inline constexpr std::uint32_t kDefaultKdfIterations = 210000;
std::uint32_t KdfIterationsSetting();

PinRecord MakePinRecord(std::string_view pin, const Bytes& tokenKey, std::uint8_t maxTries,
                        const std::string& wrapContext);

enum class PinCheck { Correct, Incorrect, Locked, NotSet };

// Checks a PIN against its record and moves the retry counter: one try less for a wrong PIN, back to the
// limit for a right one. On Correct, `tokenKey` receives the unwrapped token key. A record whose token key
// does not unwrap with the right PIN is damaged and throws FormatError.
PinCheck CheckPin(PinRecord& record, std::string_view pin, const std::string& wrapContext, Bytes& tokenKey);

} // namespace softtoken
