// What an operation on the token came to, as a value: the window shows it in a message box, ixa-admin
// prints it (as text or JSON) and ends with the exit status its kind gives.
#pragma once

#include "text/lang_keys.h"
#include "token/middleware_abi.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// How it ended: decides ixa-admin's exit status.
enum class OutcomeKind {
    kDone,      // the work is done
    kRefused,   // the token, or a rule of the token's, refused: a wrong PIN, a length, a confirmation
    kNoToken,   // no middleware or no token
    kBadInput,  // what was typed or given cannot be used
    kFileError, // a file could not be read or written
};

// How it is shown: decides the window's icon.
enum class OutcomeTone { kInformation, kWarning, kError };

// The retry counter of the PIN a refusal concerns, as read right after it.
struct PinTries {
    std::uint8_t left = 0;
    std::uint8_t limit = 0;
};

struct Outcome {
    OutcomeKind kind = OutcomeKind::kDone;
    OutcomeTone tone = OutcomeTone::kInformation;
    LangKey key = LangKey::kMessageCaption;
    // Filled into the text's first two integer placeholders, in order (see FormatTwoNumbers).
    std::vector<unsigned long long> numbers;
    // Written after the text: the tries left of a refused PIN.
    std::u16string suffix;
    // The token's answer, when it gave one.
    std::optional<CK_RV> rv;
    // After a refused PIN whose counter could be read.
    std::optional<PinTries> tries;
};

inline Outcome MakeOutcome(OutcomeKind kind, OutcomeTone tone, LangKey key) {
    Outcome outcome;
    outcome.kind = kind;
    outcome.tone = tone;
    outcome.key = key;
    return outcome;
}

// The outcome's text from the language file: the key's text, its numbers filled in, then the suffix.
// Empty when the language file has no text for the key.
std::u16string OutcomeText(const Outcome& outcome);

// Fills the integer placeholders of a printf-style text (%u, %d, %i, with the flags "-" and "0", a width
// and l, ll, h or z as printf takes them) with `first` and `second`, in order, and turns "%%" into "%". Any
// other placeholder, and any beyond the second, stays as written: the text comes from the language file and
// must not decide how the values are read.
std::u16string FormatTwoNumbers(std::u16string_view format, unsigned long long first,
                                unsigned long long second);
