#include "pages/reset_pin_page.h"

#include "admin/token_texts.h"
#include "pages/entry_fields.h"
#include "pages/page_messages.h"
#include "pages/page_texts.h"
#include "pages/token_reads.h"
#include "token/operations.h"
#include "widgets/busy_cursor.h"
#include "widgets/color_edit.h"
#include "widgets/layout_adapter.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>

namespace {

constexpr int kTemplateId = 1084;
// Written into the page: the user PIN has been unlocked.

// Ends the login when the command leaves the scope, however it leaves. The SO login must not outlive
// the command: left in force, it would make the change PIN page's C_SetPIN address the SO PIN.
class EndLogin {
public:
    explicit EndLogin(TokenContext& context) : m_context(context) {}
    EndLogin(const EndLogin&) = delete;
    EndLogin& operator=(const EndLogin&) = delete;
    ~EndLogin() { Logout(m_context); }

private:
    TokenContext& m_context;
};

} // namespace

CResetPIN::CResetPIN(QWidget* parent) : CTokenPage(kTemplateId, parent) {
    m_cancel = Bind<QPushButton>(2);
    m_ok = Bind<QPushButton>(1);
    m_frame = Bind<QGroupBox>(1077);
    m_confirmation = Bind<CColorEdit>(1083);
    m_soPin = Bind<CColorEdit>(1081);
    m_newPin = Bind<CColorEdit>(1082);
    m_confirmationLabel = Bind<QLabel>(1080);
    m_soPinLabel = Bind<QLabel>(1078);
    m_newPinLabel = Bind<QLabel>(1079);
    m_serialNumberLabel = Bind<QLabel>(1085);
    m_serialNumber = Bind<QLineEdit>(1086);
    // Buttons 1 and 2 reach OnOK() and OnCancel() through accept() and reject().

    m_fonts = MakePageFonts(this);
    m_frame->setFont(m_fonts.title);
    m_frame->setTitle(PageText(LangKey::kResetPinEntry));

    for (QLabel* label : {m_soPinLabel, m_confirmationLabel, m_newPinLabel}) {
        label->setFont(m_fonts.body);
    }
    m_soPinLabel->setText(PageText(LangKey::kSoPin));
    m_confirmationLabel->setText(PageText(LangKey::kConfirmNewPin));
    m_newPinLabel->setText(PageText(LangKey::kNewPin));
    m_serialNumberLabel->setText(PageText(LangKey::kSerialNumberLabel)); // keeps the dialog's font

    for (QLineEdit* field : {static_cast<QLineEdit*>(m_soPin), static_cast<QLineEdit*>(m_confirmation),
                             static_cast<QLineEdit*>(m_newPin), m_serialNumber}) {
        field->setFont(m_fonts.body);
    }
    for (CColorEdit* field : {m_soPin, m_newPin, m_confirmation}) {
        ConnectFocusColouring(field);
    }
    m_ok->setText(PageText(LangKey::kAcceptButton)); // the buttons keep the dialog's font
    m_cancel->setText(PageText(LangKey::kCancelButton));

    ApplyDialogLayout(this, kTemplateId);
}

void CResetPIN::showEvent(QShowEvent* event) {
    CTokenPage::showEvent(event);
    // Only the window showing the page counts, not the desktop showing the whole window again.
    if (event->spontaneous()) {
        return;
    }
    EmptyField(m_soPin);
    ShowSerialNumber();
}

void CResetPIN::hideEvent(QHideEvent* event) {
    CTokenPage::hideEvent(event);
    if (!event->spontaneous()) {
        EmptyField(m_soPin);
    }
}

void CResetPIN::ShowSerialNumber() {
    TokenContext context;
    CK_TOKEN_INFO info{};
    if (!OpenTokenWithInfo(context, info)) {
        m_serialNumber->setText(QString());
        return;
    }
    ShowFromStart(m_serialNumber, QString::fromStdU16String(SerialNumberText(info.serialNumber)));
}

void CResetPIN::OnOK() {
    try {
        RunOK();
    } catch (...) {
        // Whatever went wrong on the way (memory, above all), the page stays usable and says so.
        ShowPageMessage(this, LangKey::kUnblockFailed, MessageBox::Icon::Error);
    }
}

void CResetPIN::RunOK() {
    const PinEntries pins = TakePinEntries(m_soPin, m_newPin, m_confirmation);
    TokenContext context;
    CK_TOKEN_INFO info{};
    if (!CheckPinEntries(this, pins, context, info)) {
        return;
    }

    Logout(context); // any login the application holds ends here
    TokenStatus status;
    {
        const BusyCursor busy;
        const EndLogin endSoLogin(context);
        status = UnblockUserPin(context, pins.proof.view(), pins.newPin.view());
    }

    if (status == kStatusOk) {
        EmptyField(m_confirmation);
        EmptyField(m_newPin);
        ShowPageMessage(this, PageText(LangKey::kUnlockedMessage), MessageBox::Icon::Information);
    } else if (status == kUnblockLoginRefused) {
        TellTriesLeft(this, context, PinRole::kSoLogin);
    }
    // kUnblockInitPinFailed: the token refused the new PIN; no message, the fields stay.
}

void CResetPIN::OnCancel() {
    EmptyField(m_soPin);
    EmptyField(m_confirmation);
    EmptyField(m_newPin);
}
