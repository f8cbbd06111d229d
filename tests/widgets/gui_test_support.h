// Support for offscreen GUI tests (library ixa_gui_test_main, which also provides main()).
//
// main() creates the QApplication (offscreen unless QT_QPA_PLATFORM says otherwise), installs the font
// substitutes and puts MessageBox and FileDialog into test mode. Before each test the queues and records
// are emptied; a box or file dialog shown with nothing queued fails the running test at once, and answers
// or file names still queued when a test ends fail it too.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

// Types `text` into `target` one character at a time with key press and release events, so that
// non-ASCII text (Vietnamese) works too.
void TypeText(QWidget* target, const QString& text);

// Shows the top-level window of `widget`, makes it the active window and waits until it is.
bool ShowActive(QWidget* widget);

// What `widget` paints, as an image of its own size (device pixel ratio 1).
QImage Render(QWidget* widget);
