// ixa-admin change-pin, change-so-pin and unblock: the three PIN pages of the window.
#include "cli/command_support.h"
#include "token/operations.h"

namespace cli {

namespace {

// The start of the three commands: the token opened, the PIN that proves who asks and the new one read,
// and both lengths checked against the token's limits.
struct PinChange {
    TokenContext context;
    CK_TOKEN_INFO info{};
    // What proves the right to the change: the user PIN for change-pin, the SO PIN for the other
    // two commands.
    SecureText proof;
    SecureText next;
};

// Opening comes first: a missing token is noticed before anyone types a PIN, and the length check
// needs the limits that opening puts into info. The result is filled in place through the
// reference.
void StartPinChange(const Arguments& args, const SecretKind& proof, const SecretKind& next,
                    PinChange& change) {
    OpenToken(change.context, change.info);
    change.proof = ReadSecretText(args, proof);
    change.next = ReadSecretText(args, next);
    // Done before either PIN is sent to the token, so a mistake in length can be caught without
    // spending one of the limited tries.
    CheckPinLengths(change.info, {&change.proof, &change.next});
}

} // namespace

void RunChangePin(const Arguments& args, Value& report) {
    PinChange change;
    StartPinChange(args, kUserPin, kNewUserPin, change);
    TokenContext& context = change.context;
    const TokenStatus status = ChangeUserPin(context, change.proof.view(), change.next.view());
    if (status == kStatusOk) {
        report.add("message", Text(LangKey::kPinChanged));
        return;
    }
    // This is about the characters of the text and not about a wrong PIN, so it must be sorted out
    // before the general refusal at the end.
    if (status == kStatusUnencodableText) {
        throw Error(kExitRefused, Text(LangKey::kPinCharacters));
    }
    // The status is compared with the low byte of the PKCS#11 code: CKR_PIN_LEN_RANGE is 0xA2,
    // which the mask leaves as 0xA2. The token can still refuse a length that passed the earlier
    // check.
    if (status == (CKR_PIN_LEN_RANGE & 0xFF)) {
        CommandError error =
            OutcomeError(PinLengthOutcome(change.info), "The PIN must have %u to %u characters.");
        // The error carries the full PKCS#11 code, not the one-byte status.
        error.rv = CKR_PIN_LEN_RANGE;
        throw error;
    }
    throw RefusedPinError(context, PinRole::kUser, status, Text(LangKey::kCliPinChangeRefused));
}

void RunChangeSoPin(const Arguments& args, Value& report) {
    PinChange change;
    StartPinChange(args, kSoPin, kNewSoPin, change);
    TokenContext& context = change.context;
    const TokenStatus status = ChangeSoPin(context, change.proof.view(), change.next.view());
    if (status == kStatusOk) {
        report.add("message", Text(LangKey::kSoPinChanged));
        return;
    }
    if (status == kStatusUnencodableText) {
        throw Error(kExitRefused, Text(LangKey::kPinCharacters));
    }
    // The SO logins give a status of their own, not the token's answer.
    const bool loginRefused = status == kChangeSoPinLoginRefused || status == kChangeSoPinReloginFailed;
    // Any status other than the two login ones is passed on as a PKCS#11 code. For those two
    // nothing is passed, or the error would name a code the token never gave.
    throw RefusedPinError(context, PinRole::kSoChange,
                          loginRefused ? std::nullopt : std::optional<CK_RV>(status),
                          Text(LangKey::kCliSoPinChangeRefused));
}

void RunUnblock(const Arguments& args, Value& report) {
    PinChange change;
    StartPinChange(args, kSoPin, kNewUserPin, change);
    TokenContext& context = change.context;
    // PKCS#11 doesn't let the SO log in while the user is logged in to the same token, so an
    // existing login has to be ended before the unblocking.
    Logout(context);
    const TokenStatus status = UnblockUserPin(context, change.proof.view(), change.next.view());
    if (status == kStatusOk) {
        report.add("message", Text(LangKey::kUnlockedMessage));
        return;
    }
    if (status == kStatusUnencodableText) {
        throw Error(kExitRefused, Text(LangKey::kPinCharacters));
    }
    // Tells the two PINs apart: here the SO PIN was refused, so no new user PIN was set. Other
    // failures are reported below as a refusal of the new PIN.
    if (status == kUnblockLoginRefused) {
        throw RefusedPinError(context, PinRole::kSoLogin, std::nullopt, Text(LangKey::kCliSoPinRefused));
    }
    throw Error(kExitRefused, Text(LangKey::kCliNewPinRefused));
}

} // namespace cli
