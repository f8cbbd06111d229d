// The floor the tool's start-up is measured against: a bare Qt dialog with a tree of seven entries,
// built with the tool's flags, that says "first-paint" once it has been painted and ends, as the tool
// does with --exit-after-first-paint.
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdio>

namespace {

class FirstPaintDialog : public QDialog {
protected:
    bool event(QEvent* event) override {
        const bool handled = QDialog::event(event);
        if (event->type() == QEvent::Paint && !painted_) {
            painted_ = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    std::fputs("first-paint\n", stdout);
                    std::fflush(stdout);
                    done(0);
                },
                Qt::QueuedConnection);
        }
        return handled;
    }

private:
    bool painted_ = false;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    FirstPaintDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    auto* tree = new QTreeWidget(&dialog);
    tree->setHeaderHidden(true);
    for (int i = 0; i < 7; ++i) {
        tree->addTopLevelItem(new QTreeWidgetItem(QStringList{QStringLiteral("Entry %1").arg(i + 1)}));
    }
    layout->addWidget(tree);
    dialog.resize(681, 420);
    dialog.exec();
    return 0;
}
