// The message boxes of the pages.
#pragma once

#include "admin/outcome.h"
#include "text/lang_keys.h"
#include "widgets/message_box.h"

#include <QString>

class QWidget;

// A message box of a page: the page as owner, the caption text and one OK button.
void ShowPageMessage(QWidget* page, const QString& text, MessageBox::Icon icon);
void ShowPageMessage(QWidget* page, LangKey key, MessageBox::Icon icon);
// An outcome of the core, with the icon of its tone.
void ShowPageMessage(QWidget* page, const Outcome& outcome);
