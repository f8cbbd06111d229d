#include "change_token_name_page.h"

#include "text/lang_text.h"
#include "token/operations.h"
#include "token_info_text.h"
#include "widgets/color_edit.h"
#include "widgets/fonts.h"
#include "widgets/layout_adapter.h"
#include "widgets/message_box.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>

namespace {

QString Text(std::u16string_view key) {
    return QString::fromStdU16String(LangText(kLanguageFile, key));
}

} // namespace

CChangeTokenName::CChangeTokenName(QWidget* parent) : CTemplateDialog(kTemplateId, parent) {
    m_frame = Bind<QGroupBox>(kTitleFrameId);
    m_title = Bind<QLabel>(1008);
    m_newNameLabel = Bind<QLabel>(1010);
    m_currentNameLabel = Bind<QLabel>(1014);
    m_accept = Bind<QPushButton>(1);
    m_newName = Bind<CColorEdit>(1006);
    m_currentName = Bind<QLabel>(kCurrentNameId);

    DisconnectStandardButtons();
    connect(m_accept, &QPushButton::clicked, this, &CChangeTokenName::OnAccept);
    ConnectFocusColouring(m_newName);
    OnInitDialog();
}

void CChangeTokenName::OnInitDialog() {
    const int resolution = logicalDpiY();
    m_titleFont = LogicalFont(-MulDiv(14, resolution, 72), 700, QStringLiteral("Calibri (Body)"));
    m_title->setFont(m_titleFont);
    m_title->setText(Text(u"38="));
    m_title->hide();
    m_frame->setText(Text(u"38="));
    m_frame->setFont(m_titleFont);

    m_bodyFont = LogicalFont(-MulDiv(10, resolution, 72), 400, QStringLiteral("Calibri (Body)"));
    m_newNameLabel->setFont(m_bodyFont);
    m_newNameLabel->setText(Text(u"207="));
    m_currentNameLabel->setFont(m_bodyFont);
    m_currentNameLabel->setText(Text(u"39="));
    m_newName->setFont(m_bodyFont);
    m_accept->setFont(m_bodyFont);
    m_accept->setText(Text(u"150="));

    m_newName->SetStaticEdge(true);
    m_tokenChanged = 0;
    ApplyDialogLayout(this, kTemplateId);
}

void CChangeTokenName::accept() {
    OnAccept();
}

void CChangeTokenName::reject() {}

void CChangeTokenName::showEvent(QShowEvent* event) {
    CTemplateDialog::showEvent(event);
    if (!event->spontaneous()) {
        ShowCurrentName();
    }
}

void CChangeTokenName::ShowCurrentName() {
    if (isHidden() || OpenTokenSession(m_context) != kSessionOpen) {
        return; // the display keeps what it showed
    }
    CK_TOKEN_INFO info{};
    // A token that does not answer has no name to show; an old one would belong to another token.
    m_currentName->setText(GetFirstTokenInfo(m_context, info) ? TokenLabelText(info.label) : QString());
}

void CChangeTokenName::OnAccept() {
    const QString newName = m_newName->text();
    if (newName.isEmpty()) {
        MessageBox::Show(this, Text(u"83="), Text(u"90="), MessageBox::Icon::Information);
        return;
    }
    if (OpenTokenSession(m_context) != kSessionOpen) {
        // The name stays in the field for another try once the token is back.
        MessageBox::Show(this, Text(u"50="), Text(u"90="), MessageBox::Icon::Error);
        return;
    }
    const TokenStatus status = SetTokenLabel(m_context, newName.toStdU16String());
    if (status == kStatusOk) {
        m_newName->clear();
        MessageBox::Show(this, Text(u"84="), Text(u"90="), MessageBox::Icon::Information);
    } else {
        MessageBox::Show(this, RefusedNameText(newName), Text(u"90="), MessageBox::Icon::Warning);
    }
    ShowCurrentName();
}
