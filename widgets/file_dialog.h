// FileDialog: the one way the tool asks for a file to open.
//
// The program shows QFileDialog. In test mode nothing is shown: tests queue the file names the dialogs
// are to return (an empty name stands for Cancel) and read back every dialog that was asked for. A
// dialog with no name queued is a failure, reported like MessageBox's, and returns an empty name.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

class FileDialog {
public:
    struct Shown {
        QPointer<QWidget> owner;
        QString caption;
        QString filter;
        QString directory;
        QString result;
        bool answered = false;
    };

    // An existing file chosen by the user, or an empty string when cancelled. `filter` takes Qt's form,
    // for example "PFX files (*.pfx *.p12);;All files (*)".
    static QString GetOpenFileName(QWidget* owner, const QString& caption, const QString& filter,
                                   const QString& directory = {});

    // Test mode. Turning it on or off clears the queue and the record.
    static void SetTestMode(bool on);
    static bool TestMode();
    static void QueueFileName(const QString& fileName);
    static std::size_t PendingFileNames();
    static std::vector<Shown> TakeShown();
    static void ResetTestState();
    static void SetFailureHandler(std::function<void(const QString& problem)> handler);
};
