#include "pages/change_so_pin_page.h"

namespace {

// The fields keep the frame of the template here, and the buttons the dialog's font. A length refusal
// of the token is one refusal among others.
constexpr PinChangeForm kForm{
    .templateId = 1071,
    .frameId = 1003,
    .titleKey = LangKey::kChangeSoPinEntry,
    .labelKeys = {LangKey::kCurrentSoPin, LangKey::kNewSoPin, LangKey::kConfirmNewSoPin},
    .framedFields = false,
    .bodyFontButtons = false,
    .doneKey = LangKey::kSoPinChanged,
    .refusedPin = PinRole::kSoChange,
    .ownLengthMessage = false,
};

} // namespace

CChangeSOPIN::CChangeSOPIN(QWidget* parent) : CPinChangePage(kForm, parent) {}

TokenStatus CChangeSOPIN::ChangePin(TokenContext& context, const PinEntries& pins) {
    const TokenStatus status = ChangeSoPin(context, pins.proof.view(), pins.newPin.view());
    // The SO login ends with the command: left in force, it would make the change PIN page's C_SetPIN
    // address the SO PIN. A refused login leaves whoever was logged in before.
    if (status != kChangeSoPinLoginRefused) {
        Logout(context);
    }
    return status;
}
