#include "pages/qt_texts.h"

#include "pages/page_texts.h"
#include "text/lang_keys.h"

#include <QCoreApplication>
#include <QPointer>

namespace {

struct QtText {
    const char* context;
    const char* source;
    LangKey key;
};

// The contexts and source texts exactly as Qt 6 passes them to QCoreApplication::translate. The button
// texts come from QPlatformTheme for QMessageBox and QDialogButtonBox alike.
const QtText kQtTexts[] = {
    {"QPlatformTheme", "OK", LangKey::kQtOk},
    {"QPlatformTheme", "Cancel", LangKey::kQtCancel},
    {"QPlatformTheme", "&Yes", LangKey::kQtYes},
    {"QPlatformTheme", "&No", LangKey::kQtNo},
    {"QPlatformTheme", "Save", LangKey::kQtSave},
    {"QPlatformTheme", "Open", LangKey::kQtOpen},
    {"QPlatformTheme", "Close", LangKey::kQtClose},
    {"QPlatformTheme", "Apply", LangKey::kQtApply},
    {"QPlatformTheme", "Help", LangKey::kQtHelp},
    {"QPlatformTheme", "Discard", LangKey::kQtDiscard},
    {"QPlatformTheme", "Reset", LangKey::kQtReset},
    {"QPlatformTheme", "Restore Defaults", LangKey::kQtRestoreDefaults},
    {"QPlatformTheme", "Retry", LangKey::kQtRetry},
    {"QPlatformTheme", "Abort", LangKey::kQtAbort},
    {"QPlatformTheme", "Ignore", LangKey::kQtIgnore},
    {"QPlatformTheme", "Yes to &All", LangKey::kQtYesToAll},
    {"QPlatformTheme", "N&o to All", LangKey::kQtNoToAll},
    {"QPlatformTheme", "Save All", LangKey::kQtSaveAll},
    {"QMessageBox", "Show Details...", LangKey::kQtShowDetails},
    {"QMessageBox", "Hide Details...", LangKey::kQtHideDetails},
    {"QFileDialog", "Look in:", LangKey::kQtLookIn},
    {"QFileDialog", "File &name:", LangKey::kQtFileName},
    {"QFileDialog", "Files of type:", LangKey::kQtFilesOfType},
    {"QFileDialog", "&Open", LangKey::kQtOpenButton},
    {"QFileDialog", "&Save", LangKey::kQtSaveButton},
    {"QFileDialog", "&Choose", LangKey::kQtChooseButton},
    {"QFileDialog", "Back", LangKey::kQtBack},
    {"QFileDialog", "Forward", LangKey::kQtForward},
    {"QFileDialog", "Parent Directory", LangKey::kQtParentDirectory},
    {"QFileDialog", "Create New Folder", LangKey::kQtCreateNewFolder},
    {"QFileDialog", "List View", LangKey::kQtListView},
    {"QFileDialog", "Detail View", LangKey::kQtDetailView},
    {"QFileDialog", "Go back", LangKey::kQtGoBack},
    {"QFileDialog", "Go forward", LangKey::kQtGoForward},
    {"QFileDialog", "Go to the parent directory", LangKey::kQtGoToParent},
    {"QFileDialog", "Create a New Folder", LangKey::kQtCreateAFolder},
    {"QFileDialog", "Change to list view mode", LangKey::kQtListMode},
    {"QFileDialog", "Change to detail view mode", LangKey::kQtDetailMode},
    {"QFileDialog", "&New Folder", LangKey::kQtNewFolderAction},
    {"QFileDialog", "&Rename", LangKey::kQtRename},
    {"QFileDialog", "&Delete", LangKey::kQtDelete},
    {"QFileDialog", "Show &hidden files", LangKey::kQtShowHidden},
    {"QFileDialog", "Remove", LangKey::kQtRemovePlace},
    {"QFileDialog", "Sidebar", LangKey::kQtSidebar},
    {"QFileDialog", "List of places and bookmarks", LangKey::kQtPlaces},
    {"QFileDialog", "All Files (*)", LangKey::kQtAllFiles},
    {"QFileDialog", "Directory:", LangKey::kQtDirectoryLabel},
    {"QFileDialog", "Directories", LangKey::kQtDirectories},
    {"QFileDialog", "Files", LangKey::kQtFiles},
    {"QFileDialog", "Show ", LangKey::kQtShowColumn},
    {"QFileDialog", "New Folder", LangKey::kQtNewFolderName},
    {"QFileDialog", "%1\nFile not found.\nPlease verify the correct file name was given.",
     LangKey::kQtFileNotFound},
    {"QFileDialog", "%1\nDirectory not found.\nPlease verify the correct directory name was given.",
     LangKey::kQtDirectoryNotFound},
    {"QFileDialog", "Are you sure you want to delete '%1'?", LangKey::kQtDeleteQuestion},
    {"QFileSystemModel", "Name", LangKey::kQtColumnName},
    {"QFileSystemModel", "Size", LangKey::kQtColumnSize},
    {"QFileSystemModel", "Type", LangKey::kQtColumnType},
    {"QFileSystemModel", "Date Modified", LangKey::kQtColumnDate},
    {"QFileSystemModel", "Computer", LangKey::kQtComputer},
    {"QAbstractFileIconProvider", "Folder", LangKey::kQtFolderType},
    {"QAbstractFileIconProvider", "Drive", LangKey::kQtDriveType},
    {"QAbstractFileIconProvider", "File", LangKey::kQtFileType},
    {"QAbstractFileIconProvider", "%1 File", LangKey::kQtSuffixFileType},
    {"QLineEdit", "&Undo", LangKey::kQtUndo},
    {"QWidgetTextControl", "&Undo", LangKey::kQtUndo},
    {"QLineEdit", "&Redo", LangKey::kQtRedo},
    {"QWidgetTextControl", "&Redo", LangKey::kQtRedo},
    {"QLineEdit", "Cu&t", LangKey::kQtCut},
    {"QWidgetTextControl", "Cu&t", LangKey::kQtCut},
    {"QLineEdit", "&Copy", LangKey::kQtCopy},
    {"QWidgetTextControl", "&Copy", LangKey::kQtCopy},
    {"QLineEdit", "&Paste", LangKey::kQtPaste},
    {"QWidgetTextControl", "&Paste", LangKey::kQtPaste},
    {"QLineEdit", "Delete", LangKey::kQtDeleteText},
    {"QWidgetTextControl", "Delete", LangKey::kQtDeleteText},
    {"QLineEdit", "Select All", LangKey::kQtSelectAll},
    {"QWidgetTextControl", "Select All",
     LangKey::kQtSelectAll}, // The file dialog's own question before it replaces a file: the program's
                             // question says the same.
    {"QFileDialog", "%1 already exists.\nDo you want to replace it?", LangKey::kOverwriteQuestion},
};

} // namespace

const std::vector<QtTextsTranslator::Entry>& QtTextEntries() {
    static const std::vector<QtTextsTranslator::Entry> entries = [] {
        std::vector<QtTextsTranslator::Entry> list;
        for (const QtText& text : kQtTexts) {
            list.push_back({text.context, text.source, KeyNumber(text.key)});
        }
        return list;
    }();
    return entries;
}

void InstallQtTexts() {
    static QPointer<QtTextsTranslator> installed;
    if (!installed.isNull() || QCoreApplication::instance() == nullptr) {
        return;
    }
    // Owned by the application, so it lives as long as the widgets that ask it.
    installed = new QtTextsTranslator(
        QtTextEntries(), [](int key) { return PageText(static_cast<LangKey>(key)); },
        QCoreApplication::instance());
    QCoreApplication::installTranslator(installed);
}
