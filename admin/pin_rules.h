// The rules both front ends apply to PINs before and after the token sees them: the token's length
// limits, and what a refused PIN is told (the tries left, or that the PIN is now locked).
#pragma once

#include "admin/outcome.h"
#include "token/context.h"

#include <cstddef>
#include <initializer_list>
#include <optional>

// True when `length` lies within the token's PIN length limits (ulMinPinLen..ulMaxPinLen).
bool FitsPinLimits(const CK_TOKEN_INFO& info, std::size_t length);
// True when every length does.
bool AllFitPinLimits(const CK_TOKEN_INFO& info, std::initializer_list<std::size_t> lengths);

// The refusal of a PIN outside the limits: the length text filled with the token's minimum and maximum.
Outcome PinLengthOutcome(const CK_TOKEN_INFO& info);

// Which PIN the token refused, which decides the words and whether the retry limit is shown.
enum class PinRole {
    kUser,     // the user PIN: its tries left
    kSoLogin,  // the SO PIN presented to unblock the user PIN: its tries left
    kSoChange, // the current SO PIN of a change: its tries left and the limit, "left/limit"
};

// The refusal of an SO PIN and a challenge too long together for an unlock code.
Outcome UnlockCodeTooLongOutcome();

// After the token refused a PIN: reads the retry counters and tells the tries left of that PIN, or
// that it is locked when none are left. nullopt when the counters cannot be read; the window then says
// nothing and leaves the fields as they are.
std::optional<Outcome> RefusedPinOutcome(TokenContext& context, PinRole role);
