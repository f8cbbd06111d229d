/*
 * Opens the main window on a software token and lets tests find, select and list its pages. A test
 * calls Open first, since Select works on the window it makes. Both lookups end in the same
 * Select, which clicks the entry as a user would, and ShownPages then tells which pages are
 * showing.
 */
#include "tests/app/app_fixture.h"

#include "tests/widgets/gui_test_support.h"
#include "text/lang_text.h"
#include "widgets/dir_tree_ctrl.h"

#include <QTest>
#include <QTreeWidgetItemIterator>

// GoogleTest finds this by argument-dependent lookup, so it stands outside apptest.
void PrintTo(PageId id, std::ostream* out) {
    *out << PageClassName(id);
}

namespace apptest {

QString KeyText(LangKey key) {
    return QString::fromStdU16String(LangText(key));
}

namespace {
void Outline(const QTreeWidgetItem* item, int depth, QStringList& out) {
    out << QString(depth * 2, QLatin1Char(' ')) + item->text(0);
    for (int i = 0; i < item->childCount(); ++i) {
        Outline(item->child(i), depth + 1, out);
    }
}
} // namespace

QStringList TreeOutline(const CDirTreeCtrl& tree) {
    QStringList out;
    for (int i = 0; i < tree.topLevelItemCount(); ++i) {
        Outline(tree.topLevelItem(i), 0, out);
    }
    return out;
}

QTreeWidgetItem* FindEntry(const CDirTreeCtrl& tree, const QString& text) {
    const QList<QTreeWidgetItem*> found = tree.findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.front();
}

QTreeWidgetItem* FindEntry(const CDirTreeCtrl& tree, PageId page) {
    // The iterator takes only a non-const tree, hence the cast; nothing is changed through it.
    for (QTreeWidgetItemIterator it(const_cast<CDirTreeCtrl*>(&tree)); *it != nullptr; ++it) {
        if (CTovrelDlg::EntryPage(*it) == page) {
            return *it;
        }
    }
    return nullptr;
}

std::vector<PageId> ShownPages(const CTovrelDlg& window) {
    std::vector<PageId> shown;
    for (const PageRow& row : PageTable()) {
        // MadePage gives null for a page not made yet. Unlike isVisible, isHidden does not depend
        // on the window itself being shown.
        if (CTemplateDialog* page = window.MadePage(row.id); page != nullptr && !page->isHidden()) {
            shown.push_back(row.id);
        }
    }
    return shown;
}

WindowTest::~WindowTest() {
    window.reset(); // before the token environment goes
}

// A second call destroys the previous window, and references to it dangle.
CTovrelDlg& WindowTest::Open(bool allPages) {
    window = std::make_unique<CTovrelDlg>(CTovrelDlg::Options{allPages});
    EXPECT_TRUE(ShowActive(window.get()));
    return *window;
}

void WindowTest::Select(const QString& text) {
    QTreeWidgetItem* entry = FindEntry(*window->Tree(), text);
    ASSERT_NE(entry, nullptr) << "no tree entry \"" << text.toStdString() << "\"";
    Select(entry);
}

void WindowTest::Select(PageId page) {
    QTreeWidgetItem* entry = FindEntry(*window->Tree(), page);
    ASSERT_NE(entry, nullptr) << "no tree entry for page " << static_cast<int>(page);
    Select(entry);
}

void WindowTest::Select(QTreeWidgetItem* entry) {
    // The rectangle is in viewport coordinates, so the click goes to the viewport, not the tree.
    const QRect rect = window->Tree()->visualItemRect(entry);
    if (rect.isValid()) {
        QTest::mouseClick(window->Tree()->viewport(), Qt::LeftButton, {}, rect.center());
    } else {
        window->Tree()->setCurrentItem(entry); // inside a closed branch
    }
}

} // namespace apptest
