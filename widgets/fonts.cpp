#include "widgets/fonts.h"

#include "res/dialog_template.h"

#include <QFontMetrics>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#ifdef IXA_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

namespace {

struct Substitute {
    const char* face;
    const char* installed;
};

constexpr Substitute kSubstitutes[] = {
    {"Calibri (Body)", "Carlito"},
    {"Calibri", "Carlito"},
    {"MS Shell Dlg", "DejaVu Sans"},
    {"MS Shell Dlg 2", "DejaVu Sans"},
};

// The face installed for `face`, or `face` itself.
QString InstalledFace(const QString& face) {
    for (const Substitute& substitute : kSubstitutes) {
        if (face.compare(QLatin1String(substitute.face), Qt::CaseInsensitive) == 0) {
            return QString::fromLatin1(substitute.installed);
        }
    }
    return face;
}

} // namespace

void InstallFontSubstitutes() {
    for (const Substitute& substitute : kSubstitutes) {
        QFont::insertSubstitution(QString::fromLatin1(substitute.face),
                                  QString::fromLatin1(substitute.installed));
    }
}

void LoadFontConfiguration() {
#ifdef IXA_HAVE_FONTCONFIG
    // The configuration loaded here is the one Qt's font database asks for later; a second load at the
    // same time would not wait for this one but read everything again, so start-up runs this early.
    FcInit();
#endif
}

int MulDiv(int a, int b, int c) {
    if (c == 0) {
        return -1;
    }
    const std::int64_t product = std::int64_t{a} * b;
    const std::int64_t half = std::llabs(c) / 2;
    const bool negative = (product < 0) != (c < 0);
    const std::int64_t magnitude = (std::llabs(product) + half) / std::llabs(c);
    return static_cast<int>(negative ? -magnitude : magnitude);
}

QFont LogicalFont(int height, int weight, const QString& face) {
    QFont font;
    if (!face.isEmpty()) {
        font.setFamily(face);
    }
    font.setWeight(static_cast<QFont::Weight>(weight > 0 ? std::clamp(weight, 100, 900) : 400));
    if (height < 0) {
        font.setPixelSize(-height);
    } else if (height > 0) {
        // A cell height includes the leading above the letters: find the character height that
        // gives this cell with this face.
        font.setPixelSize(height);
        const int cell = QFontMetrics(font).height();
        if (cell > height) {
            font.setPixelSize(std::max(1, height * height / cell));
        }
    }
    return font;
}

QFont TemplateFont(const DialogTemplate& dialog, double dpi) {
    int pointSize = 8;
    int weight = 400;
    bool italic = false;
    QString face = QStringLiteral("Calibri (Body)");
    if (dialog.style & DialogStyle::SetFont) {
        pointSize = dialog.font.pointSize;
        if (pointSize > 0x7FFF) {
            pointSize = (0x10000 - pointSize) & 0xFFFF; // stored as a negative 16-bit value
        }
        weight = dialog.font.weight;
        italic = dialog.font.italic;
        face = QString::fromUtf8(dialog.font.face.data(), static_cast<qsizetype>(dialog.font.face.size()));
    }
    // Named by the face that stands in for the template's: no font of the template's name is installed,
    // and a font of a name not installed first has its fallbacks sorted out by fontconfig, a slow query
    // for the same face in the end.
    QFont font(InstalledFace(face));
    font.setPixelSize(std::max(1, static_cast<int>(std::trunc(pointSize * dpi / 72.0 + 0.5))));
    font.setWeight(static_cast<QFont::Weight>(weight > 0 ? std::clamp(weight, 100, 900) : 400));
    font.setItalic(italic);
    return font;
}
