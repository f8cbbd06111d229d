#include "pages/change_pin_page.h"

namespace {

constexpr PinChangeForm kForm{
    .templateId = 115,
    .frameId = 1042,
    .titleKey = LangKey::kChangePinTitle,
    .labelKeys = {LangKey::kCurrentPin, LangKey::kNewPin, LangKey::kConfirmNewPin},
    .framedFields = true,
    .bodyFontButtons = true,
    .doneKey = LangKey::kPinChanged,
    .refusedPin = PinRole::kUser,
    .ownLengthMessage = true,
};

} // namespace

CPinCode::CPinCode(QWidget* parent) : CPinChangePage(kForm, parent) {}

TokenStatus CPinCode::ChangePin(TokenContext& context, const PinEntries& pins) {
    return ChangeUserPin(context, pins.proof.view(), pins.newPin.view());
}

void CPinCode::Answered(bool changed, bool countersRead) {
    if (changed) {
        m_tokenChanged = 1;
    } else if (!countersRead) {
        m_tokenChanged = 0;
    }
}
