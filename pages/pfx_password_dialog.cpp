#include "pages/pfx_password_dialog.h"

#include "pages/modal_hook.h"
#include "pages/page_texts.h"
#include "res/resources.h"
#include "widgets/fonts.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

constexpr int kTemplateId = 1076;
constexpr int kFieldId = 1075;
constexpr int kPromptId = 1074;
constexpr int kIconId = 128;
constexpr int kOkId = 1;
constexpr int kCancelId = 2;

std::function<void(CCPasswordPFX&)>& ModalHook() {
    static std::function<void(CCPasswordPFX&)> hook;
    return hook;
}

} // namespace

CCPasswordPFX::CCPasswordPFX(QWidget* parent)
    : CTemplateDialog(kTemplateId, parent), m_prompt(Bind<QLabel>(kPromptId)),
      m_field(Bind<QLineEdit>(kFieldId)), m_icon(LoadIcon(kIconId)) {
    setWindowIcon(m_icon);
    setWindowTitle(PageText(LangKey::kPfxPasswordTitle));
    // A 10-point font at the dialog's own resolution; the system chooses the face.
    m_promptFont = LogicalFont(-MulDiv(10, logicalDpiY(), 72), 400);
    m_prompt->setFont(m_promptFont);
    m_prompt->setText(PageText(LangKey::kPassword));
    // The template's buttons are written in English.
    Bind<QPushButton>(kOkId)->setText(PageText(LangKey::kAcceptButton));
    Bind<QPushButton>(kCancelId)->setText(PageText(LangKey::kCancelButton));
}

int CCPasswordPFX::DoModal() {
    EmptyField(m_field);
    m_field->setFocus();
    return RunModal(*this, ModalHook());
}

void CCPasswordPFX::accept() {
    m_password = TakeText(m_field);
    EmptyField(m_field);
    CTemplateDialog::accept();
}

void CCPasswordPFX::reject() {
    EmptyField(m_field);
    CTemplateDialog::reject();
}

void CCPasswordPFX::SetModalHookForTests(std::function<void(CCPasswordPFX&)> hook) {
    ModalHook() = std::move(hook);
}
