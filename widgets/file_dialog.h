// FileDialog: the one way the tool asks for a file to open or a file name to save to.
//
// The program shows Qt's own QFileDialog, never the platform's, so every label comes from the program's
// translator of Qt's texts (pages/qt_texts.h). In test mode nothing is shown: tests queue the file names the
// dialogs are to return (an empty name stands for Cancel), with the filter a save dialog is to report as
// chosen, and read back every dialog that was asked for. A dialog with no name queued is a failure, reported
// like MessageBox's, and returns an empty name.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class QFileDialog;

class FileDialog {
public:
    struct Shown {
        QPointer<QWidget> owner;
        QString caption;
        QString filter;
        QString directory;
        QString result;
        bool answered = false;
        bool save = false;      // GetSaveFileName asked
        QString selectedFilter; // the filter a save dialog returned
    };

    // An existing file chosen by the user, or an empty string when cancelled. `filter` takes Qt's form,
    // for example "PFX files (*.pfx *.p12);;All files (*)".
    static QString GetOpenFileName(QWidget* owner, const QString& caption, const QString& filter,
                                   const QString& directory = {});

    // A file name to save to, or an empty string when cancelled; `selectedFilter` (when given) receives
    // the filter the user chose, one of those in `filter`. The dialog asks before replacing a file.
    static QString GetSaveFileName(QWidget* owner, const QString& caption, const QString& filter,
                                   const QString& directory = {}, QString* selectedFilter = nullptr);

    // The dialog the two calls above show, made but not shown.
    static std::unique_ptr<QFileDialog> Make(QWidget* owner, const QString& caption, const QString& filter,
                                             const QString& directory, bool save);

    // Test mode: when set, each dialog asked for is also made as above, shown and handed to `inspect`
    // before the queued name is given, so a test sees what the user would.
    static void SetInspector(std::function<void(QFileDialog& dialog)> inspect);

    // Test mode. Turning it on or off clears the queue and the record.
    static void SetTestMode(bool on);
    static bool TestMode();
    // `selectedFilter` is what a save dialog reports as chosen; empty: the first filter of its list.
    // Open dialogs ignore it.
    static void QueueFileName(const QString& fileName, const QString& selectedFilter = {});
    static std::size_t PendingFileNames();
    static std::vector<Shown> TakeShown();
    static void ResetTestState();
    static void SetFailureHandler(std::function<void(const QString& problem)> handler);
};
