// A dialog of ours run modally, or, with a test hook set, shown and handed to the hook, which plays the
// user; a dialog the hook leaves open counts as cancelled.
#pragma once

#include <QDialog>
#include <functional>

template <class Dialog> int RunModal(Dialog& dialog, const std::function<void(Dialog&)>& hook) {
    if (!hook) {
        return dialog.exec();
    }
    dialog.setResult(QDialog::Rejected);
    dialog.show();
    hook(dialog);
    if (dialog.isVisible()) {
        dialog.reject();
    }
    return dialog.result();
}
