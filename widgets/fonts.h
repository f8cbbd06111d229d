// Fonts of the tool's windows.
#pragma once

#include <QFont>
#include <QString>

struct DialogTemplate;

// Makes the font names of the templates and pages resolve to fonts of this system that carry every
// Vietnamese letter: "Calibri (Body)" and "Calibri" to Carlito (same metrics), "MS Shell Dlg" to DejaVu
// Sans. The application calls it once at start-up, before any window exists; tests call it too.
void InstallFontSubstitutes();

// Reads the system's font configuration (fontconfig's files and caches) now, as the first font that is
// measured or drawn would. Needs no application object and may run on any thread: start-up runs it on a
// thread of its own while the application object is being made. Does nothing where Qt finds its fonts
// without fontconfig.
void LoadFontConfiguration();

// a * b / c rounded to the nearest integer, halves away from zero; the usual way to scale a point size
// by a resolution. Returns -1 when c is 0.
int MulDiv(int a, int b, int c);

// A font described the way the windows describe theirs: `height` below 0 is the character height in
// pixels, above 0 the cell height (ascent + descent), 0 the default size; `weight` 100–900 (400 normal,
// 700 bold, 0 normal); an empty face leaves the family to the system.
QFont LogicalFont(int height, int weight, const QString& face = {});

// The font a template asks for (its face, point size, weight and italic flag, or 8-point
// "Calibri (Body)" when it names none) made for a resolution of `dpi` dots per inch. Its family is the
// face that InstallFontSubstitutes installs for the template's, else the template's face itself.
QFont TemplateFont(const DialogTemplate& dialog, double dpi);
