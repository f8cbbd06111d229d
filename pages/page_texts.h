// The texts and fonts of the pages: language file texts and the page fonts.
#pragma once

#include "text/lang_keys.h"

#include <QFont>
#include <QString>

class QLabel;
class QWidget;

// The text of a key of the language file, or the empty text.
QString PageText(LangKey key);

// The fonts a page builds at initialisation for its own resolution: a 14-point bold title font and a
// 10-point body font, both "Calibri (Body)". The layout adapter gives the controls the dialog's font
// back afterwards; the page keeps the fonts for its life all the same.
struct PageFonts {
    QFont title;
    QFont body;
};
PageFonts MakePageFonts(const QWidget* page);

// Shows `text` in `label`. A text wider than the label also becomes its tooltip, so what the label
// cuts off can still be read; a text that fits has no tooltip.
void ShowTextWithTip(QLabel* label, const QString& text);

// Widens `control` to the right, up to the inner edge of the group box `frame` that holds it less the
// frame's inner margin: the room the template leaves beside a value is its to show.
void WidenToFrame(QWidget* control, const QWidget* frame);
