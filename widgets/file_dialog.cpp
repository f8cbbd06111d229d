#include "widgets/file_dialog.h"

#include <QFileDialog>
#include <QtGlobal>
#include <deque>

namespace {

struct TestState {
    bool on = false;
    struct Queued {
        QString fileName;
        QString selectedFilter;
    };
    std::deque<Queued> fileNames;
    std::vector<FileDialog::Shown> shown;
    std::function<void(const QString&)> failureHandler;
    std::function<void(QFileDialog&)> inspector;
};

TestState& State() {
    static TestState state;
    return state;
}

// Test mode: records the dialog and gives the next queued answer.
QString AnswerInTestMode(FileDialog::Shown dialog, QString* selectedFilter) {
    TestState& state = State();
    if (state.inspector) {
        const std::unique_ptr<QFileDialog> shown =
            FileDialog::Make(dialog.owner, dialog.caption, dialog.filter, dialog.directory, dialog.save);
        shown->show();
        state.inspector(*shown);
    }
    if (state.fileNames.empty()) {
        state.shown.push_back(dialog);
        const QString problem =
            QStringLiteral("file dialog \"%1\" shown with no file name queued").arg(dialog.caption);
        if (state.failureHandler) {
            state.failureHandler(problem);
        } else {
            qCritical("%s", qUtf8Printable(problem));
        }
        return {};
    }
    const TestState::Queued queued = state.fileNames.front();
    state.fileNames.pop_front();
    dialog.result = queued.fileName;
    dialog.answered = true;
    if (dialog.save && !dialog.result.isEmpty()) {
        // As a real dialog does, the first filter is chosen unless the user picks another.
        dialog.selectedFilter = queued.selectedFilter.isEmpty()
                                    ? dialog.filter.section(QStringLiteral(";;"), 0, 0)
                                    : queued.selectedFilter;
        if (selectedFilter != nullptr) {
            *selectedFilter = dialog.selectedFilter;
        }
    }
    state.shown.push_back(dialog);
    return dialog.result;
}

} // namespace

QString FileDialog::GetOpenFileName(QWidget* owner, const QString& caption, const QString& filter,
                                    const QString& directory) {
    if (!State().on) {
        const std::unique_ptr<QFileDialog> dialog = Make(owner, caption, filter, directory, false);
        return dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty()
                   ? dialog->selectedFiles().constFirst()
                   : QString();
    }
    return AnswerInTestMode(Shown{owner, caption, filter, directory, {}, false, false, {}}, nullptr);
}

QString FileDialog::GetSaveFileName(QWidget* owner, const QString& caption, const QString& filter,
                                    const QString& directory, QString* selectedFilter) {
    if (!State().on) {
        const std::unique_ptr<QFileDialog> dialog = Make(owner, caption, filter, directory, true);
        if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
            return {};
        }
        if (selectedFilter != nullptr) {
            *selectedFilter = dialog->selectedNameFilter();
        }
        return dialog->selectedFiles().constFirst();
    }
    return AnswerInTestMode(Shown{owner, caption, filter, directory, {}, false, true, {}}, selectedFilter);
}

std::unique_ptr<QFileDialog> FileDialog::Make(QWidget* owner, const QString& caption, const QString& filter,
                                              const QString& directory, bool save) {
    auto dialog = std::make_unique<QFileDialog>(owner, caption, directory, filter);
    // Qt's own widgets: the platform's dialog would speak the desktop's language, not the program's.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    return dialog;
}

void FileDialog::SetInspector(std::function<void(QFileDialog&)> inspect) {
    State().inspector = std::move(inspect);
}

void FileDialog::SetTestMode(bool on) {
    State().on = on;
    ResetTestState();
}

bool FileDialog::TestMode() {
    return State().on;
}

void FileDialog::QueueFileName(const QString& fileName, const QString& selectedFilter) {
    State().fileNames.push_back({fileName, selectedFilter});
}

std::size_t FileDialog::PendingFileNames() {
    return State().fileNames.size();
}

std::vector<FileDialog::Shown> FileDialog::TakeShown() {
    std::vector<Shown> shown;
    shown.swap(State().shown);
    return shown;
}

void FileDialog::ResetTestState() {
    State().fileNames.clear();
    State().shown.clear();
}

void FileDialog::SetFailureHandler(std::function<void(const QString&)> handler) {
    State().failureHandler = std::move(handler);
}
