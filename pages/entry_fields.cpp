#include "pages/entry_fields.h"

#include "base/latin1.h"
#include "base/secure_buffer.h"
#include "pages/page_messages.h"
#include "pages/page_texts.h"
#include "pages/token_reads.h"

#include <QLineEdit>
#include <algorithm>
#include <optional>

SecureText TakeText(const QLineEdit* field) {
    // text() shares the field's own buffer, so reading it makes no further copy of the PIN.
    const QString text = field->text();
    return SecureText(std::u16string_view(reinterpret_cast<const char16_t*>(text.constData()),
                                          static_cast<std::size_t>(text.size())));
}

void EmptyField(QLineEdit* field) {
    field->setText(QString());
}

void ShowFromStart(QLineEdit* field, const QString& text) {
    field->setText(text);
    field->setCursorPosition(0);
}

bool AllLatin1(std::initializer_list<const SecureText*> texts) {
    return std::all_of(texts.begin(), texts.end(), [](const SecureText* text) { return text->IsLatin1(); });
}

PinEntries TakePinEntries(const QLineEdit* proof, const QLineEdit* newPin, const QLineEdit* confirmation) {
    return {TakeText(proof), TakeText(newPin), TakeText(confirmation)};
}

bool CheckPinEntries(QWidget* page, const PinEntries& entries, TokenContext& context, CK_TOKEN_INFO& info) {
    if (!AllLatin1({&entries.proof, &entries.newPin, &entries.confirmation})) {
        ShowPageMessage(page, LangKey::kPinCharacters, MessageBox::Icon::Warning);
        return false;
    }
    if (!OpenTokenWithInfo(context, info)) {
        ShowPageMessage(page, LangKey::kNoToken, MessageBox::Icon::Error);
        return false;
    }
    if (!AllFitPinLimits(info, {entries.proof.size(), entries.newPin.size(), entries.confirmation.size()})) {
        ShowPageMessage(page, PinLengthOutcome(info));
        return false;
    }
    if (entries.newPin.view() != entries.confirmation.view()) {
        ShowPageMessage(page, LangKey::kPinMismatch, MessageBox::Icon::Warning);
        return false;
    }
    return true;
}

bool TellTriesLeft(QWidget* page, TokenContext& context, PinRole role) {
    // A session the token no longer knows means the token went, or another took its place: the
    // counters read now would be another token's, and "wrong PIN" would blame a PIN never checked.
    if (CheckBoundToken(context) == kSessionTokenChanged) {
        ShowPageMessage(page, LangKey::kTokenChanged, MessageBox::Icon::Error);
        return true;
    }
    const std::optional<Outcome> outcome = RefusedPinOutcome(context, role);
    if (outcome) {
        ShowPageMessage(page, *outcome);
    }
    return outcome.has_value();
}
