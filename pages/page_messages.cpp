#include "pages/page_messages.h"

#include "pages/page_texts.h"

void ShowPageMessage(QWidget* page, const QString& text, MessageBox::Icon icon) {
    MessageBox::Show(page, text, PageText(LangKey::kMessageCaption), icon, MessageBox::Buttons::Ok);
}

void ShowPageMessage(QWidget* page, LangKey key, MessageBox::Icon icon) {
    ShowPageMessage(page, PageText(key), icon);
}

void ShowPageMessage(QWidget* page, const Outcome& outcome) {
    const MessageBox::Icon icon = outcome.tone == OutcomeTone::kInformation ? MessageBox::Icon::Information
                                  : outcome.tone == OutcomeTone::kWarning   ? MessageBox::Icon::Warning
                                                                            : MessageBox::Icon::Error;
    ShowPageMessage(page, QString::fromStdU16String(OutcomeText(outcome)), icon);
}
