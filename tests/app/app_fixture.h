// What the application's suites share: a software token per test and a main window on it.
#pragma once

#include "app/tovrel_dlg.h"
#include "tests/support/token_environment.h"

#include <QString>
#include <QTreeWidgetItem>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>

// Pages by their class name in test failures.
void PrintTo(PageId id, std::ostream* out);

namespace apptest {

inline constexpr char kUserPin[] = "246813";
inline constexpr char kSoPin[] = "So-Pin#2468";

inline softtoken::NewTokenSettings DemoTokenSettings() {
    softtoken::NewTokenSettings tokenSettings;
    tokenSettings.label = "Ixa Token Test";
    tokenSettings.soPin = kSoPin;
    tokenSettings.userPin = kUserPin;
    tokenSettings.slot = 0;
    return tokenSettings;
}

// The text of a language key as the window looks it up.
QString KeyText(LangKey key);

// The tree's entries, depth first, each as its text indented by two blanks per level.
QStringList TreeOutline(const CDirTreeCtrl& tree);

// The first entry of the tree with exactly this text, or nullptr.
QTreeWidgetItem* FindEntry(const CDirTreeCtrl& tree, const QString& text);
// The tree entry of a page, or null.
QTreeWidgetItem* FindEntry(const CDirTreeCtrl& tree, PageId page);

// The pages that are not hidden, by id, in creation order.
std::vector<PageId> ShownPages(const CTovrelDlg& window);

class WindowTest : public ::testing::Test {
protected:
    // A plugged token in slot 0 unless a test says otherwise before Open().
    WindowTest() : tokenId(env.createToken(DemoTokenSettings())) {}
    ~WindowTest() override;

    // Builds the window and shows it.
    CTovrelDlg& Open(bool allPages = false);
    // Selects the first entry with this text, or this entry, as a click would.
    void Select(const QString& text);
    // Selects the entry of this page, found by the page it carries, not by its text.
    void Select(PageId page);
    void Select(QTreeWidgetItem* entry);

    testsupport::SoftTokenEnvironment env;
    std::string tokenId;
    std::unique_ptr<CTovrelDlg> window;
};

} // namespace apptest
