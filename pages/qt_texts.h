// The texts of Qt's own widgets in the program's language: the file dialog, the standard buttons of the
// message box and the button box, the edit menus of the text fields.
#pragma once

#include "widgets/qt_texts_translator.h"

#include <vector>

// Every Qt text served, with its language key's number; for tests.
const std::vector<QtTextsTranslator::Entry>& QtTextEntries();

// Installs the translator on the running application, once; later calls do nothing. Call it after the
// QApplication is made and before the first window.
void InstallQtTexts();
