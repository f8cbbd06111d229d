#include "pages/page_texts.h"

#include "text/lang_text.h"
#include "widgets/fonts.h"

#include <QLabel>
#include <QWidget>
#include <iterator>
#include <string>

QString PageText(LangKey key) {
    return QString::fromStdU16String(LangText(key));
}

QString PageText(int key) {
    const std::u16string name = std::u16string(QString::number(key).toStdU16String()) + u"=";
    return QString::fromStdU16String(LangText(kLanguageFile, name));
}

QString FormatTwoNumbers(const QString& format, unsigned long long first, unsigned long long second) {
    const unsigned long long values[] = {first, second};
    std::size_t used = 0;
    QString result;
    result.reserve(format.size() + 40);
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        if (c != u'%') {
            result += c;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == u'%') {
            result += u'%';
            ++i;
            continue;
        }
        // A conversion: optional flags "-" and "0", a width, length modifiers, then the letter.
        qsizetype end = i + 1;
        bool left = false;
        QChar fill = u' ';
        for (; end < format.size() && (format[end] == u'-' || format[end] == u'0'); ++end) {
            left = left || format[end] == u'-';
            fill = format[end] == u'0' ? QChar(u'0') : fill;
        }
        int width = 0;
        for (; end < format.size() && format[end] >= u'0' && format[end] <= u'9' && width < 100; ++end) {
            width = width * 10 + (format[end].unicode() - u'0');
        }
        while (end < format.size() && QStringView(u"lhz").contains(format[end])) {
            ++end;
        }
        const bool integer = end < format.size() && QStringView(u"udi").contains(format[end]);
        if (integer && used < std::size(values)) {
            const QString number = QString::number(values[used++]);
            result += left ? number.leftJustified(width, u' ') : number.rightJustified(width, fill);
            i = end;
        } else {
            result += c; // left as written
        }
    }
    return result;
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
