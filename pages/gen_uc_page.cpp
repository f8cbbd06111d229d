#include "pages/gen_uc_page.h"

#include "admin/pin_rules.h"
#include "pages/entry_fields.h"
#include "pages/page_messages.h"
#include "pages/page_texts.h"
#include "text/settings.h"
#include "text/unlock_code.h"
#include "widgets/color_edit.h"
#include "widgets/layout_adapter.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

namespace {

constexpr int kTemplateId = 1051;

} // namespace

CGenUC::CGenUC(QWidget* parent) : CTokenPage(kTemplateId, parent) {
    m_cancel = Bind<QPushButton>(124);
    m_ok = Bind<QPushButton>(123);
    m_challenge = Bind<CColorEdit>(1056);
    m_soPin = Bind<CColorEdit>(1057);
    m_unlockCode = Bind<CColorEdit>(1058);
    m_challengeLabel = Bind<QLabel>(1053);
    m_soPinLabel = Bind<QLabel>(1054);
    m_title = Bind<QLabel>(1052);
    m_unlockCodeLabel = Bind<QLabel>(1055);
    m_frame = Bind<QGroupBox>(1005);

    connect(m_ok, &QPushButton::clicked, this, &CGenUC::OnOK);
    connect(m_cancel, &QPushButton::clicked, this, &CGenUC::OnCancel);
    // The code field is read-only and keeps its colours.
    ConnectFocusColouring(m_challenge);
    ConnectFocusColouring(m_soPin);

    m_fonts = MakePageFonts(this);
    m_title->setFont(m_fonts.title);
    m_title->hide();
    m_frame->setFont(m_fonts.title);
    m_frame->setTitle(PageText(LangKey::kUnlockCodeFrame));

    m_challengeLabel->setFont(m_fonts.body);
    m_challengeLabel->setText(PageText(LangKey::kChallengeLabel));
    m_soPinLabel->setFont(m_fonts.body);
    m_soPinLabel->setText(PageText(LangKey::kUnlockSoPinLabel));
    m_unlockCodeLabel->setFont(m_fonts.body);
    m_unlockCodeLabel->setText(PageText(LangKey::kUnlockCodeLabel));

    for (CColorEdit* field : {m_challenge, m_soPin, m_unlockCode}) {
        field->SetStaticEdge(true);
    }
    PutDefaultSoPin();
    m_ok->setText(PageText(LangKey::kAcceptButton));
    m_cancel->setText(PageText(LangKey::kCancelButton));
    ApplyDialogLayout(this, kTemplateId);
}

void CGenUC::PutDefaultSoPin() {
    const SecureBytes& soPin = CurrentSettings().defaultSoPin;
    ShowFromStart(m_soPin, QString::fromUtf8(soPin.c_str(), static_cast<qsizetype>(soPin.size())));
}

void CGenUC::OnOK() {
    const SecureText challenge = TakeText(m_challenge);
    const SecureText soPin = TakeText(m_soPin);
    if (challenge.empty()) {
        ShowPageMessage(this, PageText(LangKey::kEnterChallenge), MessageBox::Icon::Warning);
        return;
    }
    if (soPin.empty()) {
        ShowPageMessage(this, PageText(LangKey::kEnterUnlockSoPin), MessageBox::Icon::Warning);
        return;
    }
    // From here on a code that no longer belongs to the entries must not stay in view.
    if (!AllLatin1({&soPin, &challenge})) {
        EmptyField(m_unlockCode);
        // The code carries one byte per character, so a letter above U+00FF (most Vietnamese ones) would
        // silently drop out of it, and everything after it too.
        ShowPageMessage(this, LangKey::kUnlockCodeCharacters, MessageBox::Icon::Warning);
        return;
    }
    const UnlockCodeResult result = MakeUnlockCode(soPin.view(), challenge.view());
    switch (result.status) {
    case UnlockCodeStatus::Ok:
        ShowFromStart(m_unlockCode, QString::fromStdU16String(result.code));
        break;
    case UnlockCodeStatus::MessageTooLong:
        EmptyField(m_unlockCode);
        ShowPageMessage(this, UnlockCodeTooLongOutcome());
        break;
    case UnlockCodeStatus::KeyUnavailable:
        EmptyField(m_unlockCode);
        ShowPageMessage(this, PageText(LangKey::kUnlockKeyUnavailable), MessageBox::Icon::Error);
        break;
    }
}

void CGenUC::OnCancel() {
    EmptyField(m_challenge);
    PutDefaultSoPin();
    EmptyField(m_unlockCode);
}
