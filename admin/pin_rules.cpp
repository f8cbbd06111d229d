#include "admin/pin_rules.h"

#include "text/unlock_code.h"
#include "token/operations.h"

#include <algorithm>
#include <string>

bool FitsPinLimits(const CK_TOKEN_INFO& info, std::size_t length) {
    return length >= info.ulMinPinLen && length <= info.ulMaxPinLen;
}

bool AllFitPinLimits(const CK_TOKEN_INFO& info, std::initializer_list<std::size_t> lengths) {
    return std::all_of(lengths.begin(), lengths.end(),
                       [&](std::size_t length) { return FitsPinLimits(info, length); });
}

Outcome PinLengthOutcome(const CK_TOKEN_INFO& info) {
    Outcome outcome = MakeOutcome(OutcomeKind::kRefused, OutcomeTone::kWarning, LangKey::kPinLength);
    outcome.numbers = {info.ulMinPinLen, info.ulMaxPinLen};
    return outcome;
}

Outcome UnlockCodeTooLongOutcome() {
    Outcome outcome = MakeOutcome(OutcomeKind::kBadInput, OutcomeTone::kWarning, LangKey::kUnlockCodeTooLong);
    // The "#" between the two takes one character of the message.
    outcome.numbers = {kMaxUnlockMessageLength - 1};
    return outcome;
}

namespace {

std::u16string Number(unsigned value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

} // namespace

std::optional<Outcome> RefusedPinOutcome(TokenContext& context, PinRole role) {
    std::uint8_t soLimit = 0, soLeft = 0, userLimit = 0, userLeft = 0;
    if (GetPinCounters(context, soLimit, soLeft, userLimit, userLeft) != kStatusOk) {
        return std::nullopt;
    }
    const bool user = role == PinRole::kUser;
    const PinTries tries{user ? userLeft : soLeft, user ? userLimit : soLimit};
    if (tries.left == 0) {
        Outcome locked = MakeOutcome(OutcomeKind::kRefused, OutcomeTone::kInformation, LangKey::kPinLocked);
        locked.tries = tries;
        return locked;
    }
    const LangKey key = role == PinRole::kUser      ? LangKey::kWrongPinTriesLeft
                        : role == PinRole::kSoLogin ? LangKey::kWrongSoPinTriesLeft
                                                    : LangKey::kWrongSoPinTriesOfLimit;
    Outcome wrong = MakeOutcome(OutcomeKind::kRefused, OutcomeTone::kError, key);
    wrong.suffix = Number(tries.left);
    if (role == PinRole::kSoChange) {
        wrong.suffix += u'/' + Number(tries.limit);
    }
    wrong.tries = tries;
    return wrong;
}
