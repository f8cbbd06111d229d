#include "pages/change_token_name_page.h"

#include "admin/token_texts.h"
#include "pages/entry_fields.h"
#include "pages/page_messages.h"
#include "text/visible_text.h"
#include "token/operations.h"
#include "widgets/color_edit.h"
#include "widgets/layout_adapter.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>

namespace {

constexpr int kTemplateId = 1012;
// The label field of a token holds 32 bytes of UTF-8; a letter with a diacritic takes two or three.
constexpr qsizetype kLabelBytes = 32;

// Why the token kept its old name, as far as the page can tell.
QString RefusedNameText(const QString& newName, TokenStatus status) {
    if (status == kStatusUnencodableText) {
        return PageText(LangKey::kTokenNameCharacters);
    }
    if (newName.toUtf8().size() > kLabelBytes) {
        return PageText(LangKey::kTokenNameTooLong);
    }
    return PageText(LangKey::kTokenNameRefused);
}

} // namespace

CChangeTokenName::CChangeTokenName(QWidget* parent) : CTokenPage(kTemplateId, parent) {
    m_frame = Bind<QGroupBox>(1038);
    m_title = Bind<QLabel>(1008);
    m_newNameLabel = Bind<QLabel>(1010);
    m_currentNameLabel = Bind<QLabel>(1014);
    m_accept = Bind<QPushButton>(1);
    m_newName = Bind<CColorEdit>(1006);
    m_currentName = Bind<QLabel>(1018);

    DisconnectStandardButtons();
    connect(m_accept, &QPushButton::clicked, this, &CChangeTokenName::OnOK);
    ConnectFocusColouring(m_newName);

    m_fonts = MakePageFonts(this);
    m_title->setFont(m_fonts.title);
    m_title->setText(PageText(LangKey::kChangeTokenNameEntry));
    m_title->hide();
    m_frame->setTitle(PageText(LangKey::kChangeTokenNameEntry));
    m_frame->setFont(m_fonts.title);

    m_newNameLabel->setFont(m_fonts.body);
    m_newNameLabel->setText(PageText(LangKey::kNewTokenName));
    m_currentNameLabel->setFont(m_fonts.body);
    m_currentNameLabel->setText(PageText(LangKey::kCurrentTokenName));
    m_newName->setFont(m_fonts.body);
    m_accept->setFont(m_fonts.body);
    m_accept->setText(PageText(LangKey::kAcceptButton));

    m_newName->SetStaticEdge(true);
    m_tokenChanged = 0;
    ApplyDialogLayout(this, kTemplateId);
    // A label of 32 wide letters needs more than the template's field.
    WidenToFrame(m_currentName, m_frame);
}

void CChangeTokenName::showEvent(QShowEvent* event) {
    CTokenPage::showEvent(event);
    // Only the window showing the page counts, not the desktop showing the whole window again.
    if (!event->spontaneous()) {
        ShowCurrentName();
    }
}

void CChangeTokenName::ShowCurrentName() {
    if (isHidden() || OpenTokenSession(m_context) != kSessionOpen) {
        return; // the display keeps what it showed
    }
    CK_TOKEN_INFO info{};
    // A token that cannot say its label has none to show here; an older text might be another token's.
    ShowTextWithTip(m_currentName, GetFirstTokenInfo(m_context, info)
                                       ? QString::fromStdU16String(VisibleText(TokenLabelText(info.label)))
                                       : QString());
}

void CChangeTokenName::OnOK() {
    const QString newName = m_newName->text();
    if (newName.isEmpty()) {
        ShowPageMessage(this, LangKey::kEnterTokenName, MessageBox::Icon::Information);
        return;
    }
    if (OpenTokenSession(m_context) != kSessionOpen) {
        // The name stays in the field for another try once the token is back.
        ShowPageMessage(this, LangKey::kNoToken, MessageBox::Icon::Error);
        return;
    }
    const TokenStatus status = SetTokenLabel(m_context, newName.toStdU16String());
    if (status == kStatusOk) {
        EmptyField(m_newName);
        ShowPageMessage(this, LangKey::kTokenNameChanged, MessageBox::Icon::Information);
    } else {
        ShowPageMessage(this, RefusedNameText(newName, status), MessageBox::Icon::Warning);
    }
    ShowCurrentName();
}
