#include "file_dialog.h"

#include <QFileDialog>
#include <QtGlobal>
#include <deque>

namespace {

struct TestState {
    bool on = false;
    std::deque<QString> fileNames;
    std::vector<FileDialog::Shown> shown;
    std::function<void(const QString&)> failureHandler;
};

TestState& State() {
    static TestState state;
    return state;
}

} // namespace

QString FileDialog::GetOpenFileName(QWidget* owner, const QString& caption, const QString& filter,
                                    const QString& directory) {
    TestState& state = State();
    if (!state.on) {
        return QFileDialog::getOpenFileName(owner, caption, directory, filter);
    }
    Shown dialog{owner, caption, filter, directory, {}, false};
    if (state.fileNames.empty()) {
        state.shown.push_back(dialog);
        const QString problem =
            QStringLiteral("file dialog \"%1\" shown with no file name queued").arg(caption);
        if (state.failureHandler) {
            state.failureHandler(problem);
        } else {
            qCritical("%s", qUtf8Printable(problem));
        }
        return {};
    }
    dialog.result = state.fileNames.front();
    dialog.answered = true;
    state.fileNames.pop_front();
    state.shown.push_back(dialog);
    return dialog.result;
}

void FileDialog::SetTestMode(bool on) {
    State().on = on;
    ResetTestState();
}

bool FileDialog::TestMode() {
    return State().on;
}

void FileDialog::QueueFileName(const QString& fileName) {
    State().fileNames.push_back(fileName);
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
