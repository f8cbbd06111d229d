#include "pages/pin_change_page.h"

#include "pages/page_messages.h"
#include "widgets/busy_cursor.h"
#include "widgets/color_edit.h"
#include "widgets/layout_adapter.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

namespace {

// The token's answer to a new PIN of a length it does not take (CKR_PIN_LEN_RANGE).
constexpr TokenStatus kPinLengthRefused = 0xA2;

} // namespace

CPinChangePage::CPinChangePage(const PinChangeForm& form, QWidget* parent)
    : CTokenPage(form.templateId, parent), m_form(form) {
    m_title = Bind<QLabel>(116);
    for (int i = 0; i < 3; ++i) {
        m_labels[i] = Bind<QLabel>(117 + i);
    }
    m_currentPin = Bind<CColorEdit>(120);
    m_newPin = Bind<CColorEdit>(121);
    m_confirmation = Bind<CColorEdit>(122);
    m_accept = Bind<QPushButton>(123);
    m_cancel = Bind<QPushButton>(124);
    m_frame = Bind<QGroupBox>(form.frameId);

    connect(m_accept, &QPushButton::clicked, this, &CPinChangePage::OnOK);
    connect(m_cancel, &QPushButton::clicked, this, &CPinChangePage::OnCancel);

    m_fonts = MakePageFonts(this);
    m_title->setFont(m_fonts.title);
    m_title->setText(PageText(form.titleKey));
    m_title->hide();
    m_frame->setTitle(PageText(form.titleKey));
    m_frame->setFont(m_fonts.title);

    for (int i = 0; i < 3; ++i) {
        m_labels[i]->setFont(m_fonts.body);
        m_labels[i]->setText(PageText(form.labelKeys[i]));
    }
    if (form.bodyFontButtons) {
        m_accept->setFont(m_fonts.body);
        m_cancel->setFont(m_fonts.body);
    }
    m_accept->setText(PageText(LangKey::kAcceptButton));
    m_cancel->setText(PageText(LangKey::kCancelButton));

    for (CColorEdit* field : {m_currentPin, m_newPin, m_confirmation}) {
        field->setFont(m_fonts.body);
        if (form.framedFields) {
            field->SetStaticEdge(true);
        }
        ConnectFocusColouring(field);
    }

    ApplyDialogLayout(this, form.templateId);
}

void CPinChangePage::OnOK() {
    const PinEntries pins = TakePinEntries(m_currentPin, m_newPin, m_confirmation);
    TokenContext context;
    CK_TOKEN_INFO info{};
    // The SO PIN is held to the same limits the token reports for the user PIN.
    if (!CheckPinEntries(this, pins, context, info)) {
        return;
    }

    TokenStatus status = kStatusOk;
    {
        const BusyCursor busy;
        status = ChangePin(context, pins);
    }
    if (status == kStatusOk) {
        ShowPageMessage(this, m_form.doneKey, MessageBox::Icon::Information);
        Answered(true, true);
    } else if (status == kPinLengthRefused && m_form.ownLengthMessage) {
        ShowPageMessage(this, PinLengthOutcome(info));
        return;
    } else {
        // A refusal whose counters cannot be read has nothing to tell beyond itself.
        Answered(false, TellTriesLeft(this, context, m_form.refusedPin));
    }
    ClearFields();
}

void CPinChangePage::OnCancel() {
    ClearFields();
}

void CPinChangePage::ClearFields() {
    EmptyField(m_currentPin);
    EmptyField(m_newPin);
    EmptyField(m_confirmation);
}
