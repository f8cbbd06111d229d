// BusyCursor: the wait cursor for as long as it lives, over every window of the program.
//
// A token call that checks a PIN (a login, a PIN change or reset, an initialisation) or lists many
// objects takes the better part of a second, during which the window cannot repaint or answer; the
// wait cursor says the program is at work rather than hung. Hold one around the call alone, never
// around a message box, which would show the wait cursor over a window waiting for the user. Guards
// nest: the cursor comes back when the outermost one goes, whichever way the scope is left.
//
//     {
//         const BusyCursor busy;
//         status = LoginUser(context, pin);
//     }
//
// User-interface thread only.
#pragma once

#include <QGuiApplication>

class BusyCursor {
public:
    BusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};
