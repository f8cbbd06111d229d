#include "pages/page_texts.h"

#include "text/lang_text.h"
#include "widgets/fonts.h"

#include <QLabel>
#include <QWidget>

QString PageText(LangKey key) {
    return QString::fromStdU16String(LangText(key));
}

PageFonts MakePageFonts(const QWidget* page) {
    const int resolution = page->logicalDpiY();
    const QString face = QStringLiteral("Calibri (Body)");
    return {LogicalFont(-MulDiv(14, resolution, 72), 700, face),
            LogicalFont(-MulDiv(10, resolution, 72), 400, face)};
}

void ShowTextWithTip(QLabel* label, const QString& text) {
    label->setText(text);
    const bool cut = label->fontMetrics().horizontalAdvance(text) > label->contentsRect().width();
    label->setToolTip(cut ? text : QString());
}

void WidenToFrame(QWidget* control, const QWidget* frame) {
    const QRect inside = frame->contentsRect();
    const int right = frame->x() + inside.right() - inside.left();
    if (right > control->geometry().right()) {
        QRect wider = control->geometry();
        wider.setRight(right);
        control->setGeometry(wider);
    }
}
