// The token operations behind the PIN, label and initialisation pages.
//
// Each takes a context on which OpenTokenSession has just given kSessionOpen and works on its
// session and first slot. None shows anything or throws; the outcome is a small status and the
// pages choose the message. PINs and texts arrive as UTF-16 and are converted here (see
// base/latin1.h and base/utf.h); the converted bytes live in SecureBytes and are wiped before the call
// returns.
//
// Statuses (TokenStatus, 8 bits): 0 always means success. Where a PKCS#11 result is passed on, a
// CK_RV below 0x100 arrives unchanged (CKR_PIN_INCORRECT 0xA0, CKR_PIN_LEN_RANGE 0xA2,
// CKR_PIN_LOCKED 0xA4, …); a larger one is cut to its low 8 bits. Two values are kept apart so a
// status can never lie:
//   - a failing CK_RV whose low 8 bits are 0 (CKR_FUNCTION_REJECTED 0x200, vendor 0x80000000, …)
//     would read as success, so it gives kStatusOtherFailure instead;
//   - kStatusUnencodableText (0xFF) means the input was refused before any token call. No CK_RV
//     below 0x100 has the value 0xFF, and a larger CK_RV whose low byte is 0xFF gives
//     kStatusOtherFailure, so 0xFF always means "text not sent".
#pragma once

#include "token/context.h"

#include <cstdint>
#include <string_view>

using TokenStatus = std::uint8_t;

inline constexpr TokenStatus kStatusOk = 0;
// The value of CKR_FUNCTION_FAILED: the middleware refused with a code the status cannot carry.
inline constexpr TokenStatus kStatusOtherFailure = 0x06;
// A PIN or text held a character above U+00FF (or, for the label, an unpaired surrogate); nothing
// was sent to the token.
inline constexpr TokenStatus kStatusUnencodableText = 0xFF;

// Fixed statuses of ChangeSoPin.
inline constexpr TokenStatus kChangeSoPinReloginFailed = 1; // SO was logged in; logging in again failed
inline constexpr TokenStatus kChangeSoPinLoginRefused = 2;  // the SO login was refused
// Fixed statuses of UnblockUserPin.
inline constexpr TokenStatus kUnblockLoginRefused = 1;
inline constexpr TokenStatus kUnblockInitPinFailed = 2;
// Fixed statuses of GetPinCounters.
inline constexpr TokenStatus kCountersSlotQueryFailed = 1;
inline constexpr TokenStatus kCountersNoToken = 2;
inline constexpr TokenStatus kCountersEntryFailed = 3;

// The status that passes a PKCS#11 result on, by the rules above.
TokenStatus StatusFromRv(CK_RV rv);

// C_Logout (result ignored), then C_Login as CKU_USER. 0 also when the token answers
// CKR_USER_ALREADY_LOGGED_IN. The login stays in force for the application.
TokenStatus LoginUser(TokenContext& context, std::u16string_view pin);

// C_Logout on the session when there is one (result ignored). True when there was a session.
bool Logout(TokenContext& context);

// C_SetPIN with the old and the new PIN in whatever login state the application is in: with
// nobody logged in the token changes the user PIN; with the SO logged in, the SO PIN.
TokenStatus ChangeUserPin(TokenContext& context, std::u16string_view oldPin, std::u16string_view newPin);

// SO login with the old SO PIN (once more after a C_Logout when the SO was logged in already),
// then C_SetPIN. 0, kChangeSoPinLoginRefused, kChangeSoPinReloginFailed or the C_SetPIN result.
// The SO stays logged in.
TokenStatus ChangeSoPin(TokenContext& context, std::u16string_view oldSoPin, std::u16string_view newSoPin);

// SO login (CKR_USER_ALREADY_LOGGED_IN counts as success), then C_InitPIN with the new user PIN.
// 0, kUnblockLoginRefused or kUnblockInitPinFailed. The SO stays logged in.
TokenStatus UnblockUserPin(TokenContext& context, std::u16string_view soPin, std::u16string_view newUserPin);

// Reads the retry limits and tries left of the first token (of the bound slot while a token is bound,
// see BindToken, else of the chosen slot once a program has chosen one, see ChooseTokenSlot) through the
// counter entry, on a slot query of its own (room for 10 slots; more tokens make the query fail). The outputs
// are written only when the result is 0.
TokenStatus GetPinCounters(TokenContext& context, std::uint8_t& soMaxTries, std::uint8_t& soTriesLeft,
                           std::uint8_t& userMaxTries, std::uint8_t& userTriesLeft);

// Writes the label as UTF-8 through the label entry, whole (no length limit here).
TokenStatus SetTokenLabel(TokenContext& context, std::u16string_view label);

// C_GetTokenInfo for the first slot. True on CKR_OK; otherwise `info` is undefined.
bool GetFirstTokenInfo(TokenContext& context, CK_TOKEN_INFO& info);

// Closes every session on the first slot (result ignored) and hands the initialisation entry a
// zero-filled TokenInitParams block with the fixed values, the 8-bit forms of the three texts, the
// retry limits and the memory sizes. Returns the entry's result as a status (0: initialised).
// Afterwards the context's session is gone; its handle is set to 0 so nothing closes a session
// that may by then belong to someone else.
TokenStatus InitializeToken(TokenContext& context, std::u16string_view label, std::u16string_view soPin,
                            std::u16string_view userPin, std::uint32_t privateMemorySize,
                            std::uint32_t publicMemorySize, std::uint8_t soMaxTries,
                            std::uint8_t userMaxTries);

// True when every character is one of "0" to "9"; also for the empty text.
bool IsDecimalDigits(std::string_view text);
bool IsDecimalDigits(std::u16string_view text);
