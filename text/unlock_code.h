// The unlock code: the Base64 text of the two-key Triple-DES (ECB, program key) encipherment of
// "<SO PIN>#<challenge>" as bytes, its CRC-32 variant (least significant byte first) and padding
// of p bytes of value p (1 to 8) up to a whole number of blocks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The ciphertext has room for 248 bytes, so the message "<SO PIN>#<challenge>" may have at most
// this many UTF-16 code units.
inline constexpr std::size_t kMaxUnlockMessageLength = 243;

enum class UnlockCodeStatus {
    Ok,
    // The SO PIN and the challenge together are too long; nothing was computed.
    MessageTooLong,
    // The program key is unusable (a setting of the wrong length) or the cipher is missing.
    KeyUnavailable,
};

struct UnlockCodeResult {
    UnlockCodeStatus status = UnlockCodeStatus::Ok;
    std::u16string code; // empty unless status is Ok
};

// Computes the unlock code for an SO PIN and a challenge. Each code unit of the message becomes the
// byte of the same value; from the first unit above U+00FF on, the message bytes are zero.
UnlockCodeResult MakeUnlockCode(std::u16string_view soPin, std::u16string_view challenge);
