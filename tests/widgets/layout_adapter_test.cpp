// The layout adapter: geometry from the template at 96 DPI, its font rule and its walk over controls.
#include "widgets/layout_adapter.h"
#include "widgets/template_dialog.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Base units worked out here from first principles: at 96 DPI 8 points are 8 * 96 / 72 = 10.67, rounded
// to a character height of 11 pixels; the vertical unit is the font's height, the horizontal one
// (width of the 52 letters / 26 + 1) / 2.
DialogBaseUnits UnitsOf(const QString& face, int pixelHeight) {
    QFont font(face);
    font.setPixelSize(pixelHeight);
    const QFontMetrics metrics(font);
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    return {(letters / 26 + 1) / 2, metrics.ascent() + metrics.descent()};
}

// trunc(v * unit / 4 + 0.5) and trunc(v * unit / 8 + 0.5) for v >= 0, in integers.
int Px(int dialogUnits, DialogBaseUnits units) {
    return (dialogUnits * units.x + 2) / 4;
}
int Py(int dialogUnits, DialogBaseUnits units) {
    return (dialogUnits * units.y + 4) / 8;
}

QRect Expected(const ControlTemplate& entry, DialogBaseUnits units, int frame) {
    return {frame + Px(entry.x, units), frame + Py(entry.y, units), Px(entry.cx, units), Py(entry.cy, units)};
}

TEST(LayoutAdapter, LaysTemplatesOutFor96Dpi) {
    const DialogBaseUnits units = UnitsOf(QStringLiteral("MS Shell Dlg"), 11);
    // DejaVu Sans stands in for "MS Shell Dlg": a little wider than the original's 6 x 13.
    EXPECT_GE(units.x, 6);
    EXPECT_LE(units.x, 8);
    EXPECT_GE(units.y, 12);
    EXPECT_LE(units.y, 14);

    for (int id : {115, 102}) {
        SCOPED_TRACE(id);
        CTemplateDialog dialog(id);
        const DialogTemplate& layout = dialog.Template();
        dialog.resize(10, 10);
        for (const QPointer<QWidget>& control : dialog.Controls()) {
            control->setGeometry(0, 0, 1, 1);
        }
        ApplyDialogLayout(&dialog, id, 96.0);

        const int frame = id == 115 ? 1 : 0; // the change PIN page has a thin border, the window none
        EXPECT_EQ(dialog.size(), QSize(Px(layout.cx, units) + 2 * frame, Py(layout.cy, units) + 2 * frame));
        for (std::size_t i = 0; i < layout.controls.size(); ++i) {
            SCOPED_TRACE(layout.controls[i].id);
            EXPECT_EQ(dialog.Controls()[i]->geometry(), Expected(layout.controls[i], units, frame));
        }
    }
}

TEST(LayoutAdapter, EndStepGivesEveryTemplateControlTheDialogFontBack) {
    CTemplateDialog page(115);
    const QFont dialogFont = page.font();
    QFont bold = dialogFont;
    bold.setBold(true);
    bold.setPixelSize(19);
    page.Control(1042)->setFont(bold); // a page's own title font, given before the adapter
    page.Control(117)->setFont(bold);

    LayoutAdapterState state;
    BeginDialogLayout(&page, 115, 96.0, state);
    EXPECT_EQ(state.dialog, &page);
    EXPECT_EQ(page.Control(117)->font().pixelSize(), 11);
    EndDialogLayout(state);

    EXPECT_EQ(state.dialog, nullptr);
    EXPECT_EQ(page.font(), dialogFont);
    for (const QPointer<QWidget>& control : page.Controls()) {
        SCOPED_TRACE(control->objectName().toStdString());
        EXPECT_EQ(control->font(), dialogFont);
        EXPECT_FALSE(control->font().bold());
    }

    // Only a font given after the end step stays, as the main window's title fonts do.
    page.Control(1042)->setFont(bold);
    EXPECT_TRUE(page.Control(1042)->font().bold());
}

TEST(LayoutAdapter, StateEndsItsRunWhenDestroyedOrStartedAgain) {
    CTemplateDialog first(115);
    CTemplateDialog second(1084);
    QFont marked = first.font();
    marked.setItalic(true);
    first.setFont(marked);
    {
        LayoutAdapterState state;
        BeginDialogLayout(&first, 115, 96.0, state);
        EXPECT_FALSE(first.font().italic());
        BeginDialogLayout(&second, 1084, 96.0, state); // ends the run on `first` first
        EXPECT_TRUE(first.font().italic());
        EXPECT_TRUE(first.Control(120)->font().italic());
        EXPECT_EQ(state.dialog, &second);
        second.Control(1081)->setFont(marked);
    } // the state's destruction ends the run on `second`
    EXPECT_EQ(second.Control(1081)->font(), second.font());

    LayoutAdapterState idle;
    BeginDialogLayout(&first, 4242, 96.0, idle); // no such template: nothing happens
    EXPECT_EQ(idle.dialog, nullptr);
}

TEST(LayoutAdapter, WalkStopsAtAControlWithoutWindow) {
    CTemplateDialog page(115);
    const DialogBaseUnits units = UnitsOf(QStringLiteral("MS Shell Dlg"), 11);
    delete page.Control(119);
    const QRect parked(3, 4, 5, 6);
    QFont marked = page.font();
    marked.setUnderline(true);
    for (int id : {117, 120, 121}) {
        page.Control(id)->setGeometry(parked);
        page.Control(id)->setFont(marked);
    }

    ApplyDialogLayout(&page, 115, 96.0);

    EXPECT_EQ(page.Control(117)->geometry(), Expected(*FindControl(page.Template(), 117), units, 1));
    EXPECT_FALSE(page.Control(117)->font().underline());
    for (int id : {120, 121}) { // after the missing 119: untouched
        EXPECT_EQ(page.Control(id)->geometry(), parked);
        EXPECT_TRUE(page.Control(id)->font().underline());
    }
}

// Templates of our own for the font block: with and without a font, and a negative point size.
constexpr ControlTemplate kOneLabel[] = {{7, ControlClass::Static, "x", 0, 10, 10, 40, 8}};

struct FontCase {
    const char* name;
    DialogTemplate dialog;
    const char* expectedFamily;
    int expectedPixels;
};

TEST(LayoutAdapter, AdapterFontComesFromTheTemplateFontBlock) {
    const FontCase cases[] = {
        {"template font",
         {1,
          100,
          50,
          DialogStyle::Child | DialogStyle::SetFont,
          {8, 400, false, "MS Shell Dlg"},
          "",
          kOneLabel},
         "DejaVu Sans",
         11},
        {"no font block: 8-point Calibri (Body)",
         {2, 100, 50, DialogStyle::Child, {12, 700, true, "MS Shell Dlg"}, "", kOneLabel},
         "Carlito",
         11},
        {"negative point size",
         {3,
          100,
          50,
          DialogStyle::Child | DialogStyle::SetFont,
          {0xFFF6, 400, false, "MS Shell Dlg"},
          "",
          kOneLabel},
         "DejaVu Sans",
         13},
    };
    for (const FontCase& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget dialog;
        auto* label = new QLabel(QStringLiteral("x"), &dialog);
        SetControlId(label, 7);

        LayoutAdapterState state;
        BeginDialogLayout(&dialog, c.dialog, 96.0, state);
        EXPECT_EQ(QFontInfo(state.adapterFont).family(), QString::fromLatin1(c.expectedFamily));
        EXPECT_EQ(state.adapterFont.pixelSize(), c.expectedPixels);
        EXPECT_EQ(state.adapterFont.weight(), QFont::Normal);
        EXPECT_FALSE(state.adapterFont.italic());
        const DialogBaseUnits units = UnitsOf(QString::fromLatin1(c.expectedFamily), c.expectedPixels);
        EXPECT_EQ(label->geometry(), Expected(kOneLabel[0], units, 0));
        EXPECT_EQ(dialog.size(), QSize(Px(100, units), Py(50, units)));
    }
}

} // namespace
