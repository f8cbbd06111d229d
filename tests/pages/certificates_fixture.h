// The certificates page's fixture, shared by the page's suite and the key request's: the page made as the
// main window makes it, objects put on the token beside it, the context menu's commands run as a right
// click runs them, and the tree read back as an outline.
#pragma once

#include "pages/certificate_viewer.h"
#include "pages/certificates_page.h"
#include "pages/key_request_dialog.h"
#include "tests/pages/page_fixture.h"
#include "tests/support/test_pki.h"
#include "token/operations.h"
#include "widgets/dir_tree_ctrl.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QStringList>
#include <QTest>
#include <QTreeWidgetItem>
#include <atomic>
#include <ctime>
#include <functional>
#include <future>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace certtest {

// Holds every worker of the page before its job until Release(), for a test to look at the page or the
// token meanwhile. The hook goes with the object.
class HeldWorkers {
public:
    HeldWorkers() {
        CCertificates::SetWorkerHookForTests([this] {
            held_ = true;
            released_.wait();
        });
    }
    ~HeldWorkers() { CCertificates::SetWorkerHookForTests({}); }
    HeldWorkers(const HeldWorkers&) = delete;
    HeldWorkers& operator=(const HeldWorkers&) = delete;

    // Whether a worker has come to the hold, waiting for it with the window's events served.
    bool WaitForHeld() {
        return QTest::qWaitFor([this] { return held_.load(); }, 60000);
    }
    void Release() { release_.set_value(); }

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<bool> held_{false};
};

inline constexpr int kPinField = 130;
inline constexpr int kAcceptButton = 123;

// The tree's images in image-list order, by the bitmap each stands for; 1051 marks a group that is not
// whole.
inline constexpr int kBitmaps[] = {174, 113, 108, 112, 111, 1051};

// The tree, depth first: each item as its text indented by two blanks per level, the bitmap of its
// image in brackets, and "bold" for a bold item.
inline QStringList Outline(const CDirTreeCtrl& tree) {
    QStringList lines;
    const std::function<void(const QTreeWidgetItem*, int)> walk = [&](const QTreeWidgetItem* item,
                                                                      int depth) {
        int bitmap = -1;
        for (std::size_t i = 0; i < tree.ImageList().size(); ++i) {
            if (tree.ImageList()[i].cacheKey() == item->icon(0).cacheKey()) {
                bitmap = kBitmaps[i];
            }
        }
        lines << QString(depth * 2, QLatin1Char(' ')) + item->text(0) + QStringLiteral(" [%1]").arg(bitmap) +
                     (item->font(0).bold() ? QStringLiteral(" bold") : QString());
        for (int i = 0; i < item->childCount(); ++i) {
            walk(item->child(i), depth + 1);
        }
    };
    for (int i = 0; i < tree.topLevelItemCount(); ++i) {
        walk(tree.topLevelItem(i), 0);
    }
    return lines;
}

// The leaves of a container item, by the keys of their texts.
inline constexpr LangKey kCertLeaf = LangKey::kCertificateLeaf;
inline constexpr LangKey kPrivateLeaf = LangKey::kPrivateKeyLeaf;
inline constexpr LangKey kPublicLeaf = LangKey::kPublicKeyLeaf;

// Outline lines of a group, its container item and its leaves; `whole` false for a group marked as not
// whole.
inline QStringList Group(const QString& name, bool bold, const QString& container,
                         std::initializer_list<LangKey> leaves, bool whole = true) {
    QStringList lines{name + (whole ? " [174]" : " [1051]") + (bold ? " bold" : ""),
                      "  " + container + " [113]"};
    for (LangKey leaf : leaves) {
        const int bitmap = leaf == kCertLeaf ? 108 : leaf == kPrivateLeaf ? 112 : 111;
        lines << "    " + pagetest::Text(leaf) + QStringLiteral(" [%1]").arg(bitmap);
    }
    return lines;
}

// The outlines of several groups, one after the other.
inline QStringList Concat(std::initializer_list<QStringList> parts) {
    QStringList all;
    for (const QStringList& part : parts) {
        all << part;
    }
    return all;
}

class CertificatesPageTest : public pagetest::PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        g_selectedContainer.clear();
        g_loginPin = SecureText();
        SetCertificateViewerHookForTests(
            [this](CertificateViewer& viewer) { viewed.push_back(viewer.IssuedTo()->text()); });
        CCertificates::SetContextMenuHookForTests({});
    }
    void TearDown() override {
        SetCertificateViewerHookForTests({});
        CCertificates::SetContextMenuHookForTests({});
        CCPasswordPFX::SetModalHookForTests({});
        CKeyRequestDialog::SetModalHookForTests({});
    }

    CCertificates* Page() {
        if (page_ == nullptr) {
            page_ = CreatePage<CCertificates>();
            page_->ResetToLoginView();
            ShowPage(page_);
        }
        return page_;
    }
    CDirTreeCtrl* Tree() { return Page()->Tree(); }

    // A session of the test's own, logged in as the user, that puts objects on the token.
    CK_FUNCTION_LIST* F() {
        if (filler.session == 0) {
            EXPECT_EQ(OpenTokenSession(filler), kSessionOpen);
            EXPECT_EQ(LoginUser(filler, u"246813"), kStatusOk);
        }
        return filler.functionList;
    }
    CK_SESSION_HANDLE Session() {
        F();
        return filler.session;
    }
    void PutCertificate(const std::string& container, const std::string& commonName, int key = 0) {
        testpki::KeyPtr pkey = testpki::PoolRsaKey(key);
        testpki::CertPtr cert = testpki::MakeCertificate(pkey.get(), commonName);
        ASSERT_EQ(testpki::PutCertificate(F(), Session(), cert.get(), container), CKR_OK);
    }
    // The same with the validity given.
    void PutCertificate(const std::string& container, const std::string& commonName, int key,
                        std::time_t from, std::time_t to) {
        testpki::KeyPtr pkey = testpki::PoolRsaKey(key);
        testpki::DetailedCertOptions options;
        options.subject = {{"CN", commonName}};
        options.notBefore = from;
        options.notAfter = to;
        testpki::CertPtr cert = testpki::MakeDetailedCertificate(pkey.get(), options);
        ASSERT_EQ(testpki::PutCertificate(F(), Session(), cert.get(), container), CKR_OK);
    }
    void PutCertificateWithSubject(const std::string& container, const testpki::Name& subject, int key = 0) {
        testpki::KeyPtr pkey = testpki::PoolRsaKey(key);
        testpki::CertOptions options;
        options.subject = subject;
        testpki::CertPtr cert = testpki::MakeCertificate(pkey.get(), options);
        ASSERT_EQ(testpki::PutCertificate(F(), Session(), cert.get(), container), CKR_OK);
    }
    void PutKeys(const std::string& container, const std::string& label, bool privateKey, bool publicKey,
                 int key = 0) {
        testpki::KeyObjects options;
        options.container = container;
        options.label = label;
        options.privateKey = privateKey;
        options.publicKey = publicKey;
        ASSERT_EQ(testpki::PutRsaKey(F(), Session(), testpki::PoolRsaKey(key).get(), options), CKR_OK);
    }
    // A certificate with both its keys in one container.
    void PutPair(const std::string& container, const std::string& commonName, int key = 0) {
        PutCertificate(container, commonName, key);
        PutKeys(container, commonName + " key", true, true, key);
    }
    // A certificate object whose value is no certificate.
    void PutUndecodable(const std::string& container) {
        const testpki::Bytes junk{0x30, 0x03, 0x02, 0x01, 0x05};
        ASSERT_EQ(
            testpki::PutCertificate(F(), Session(), junk, testpki::DerName({{"CN", "Broken"}}), container),
            CKR_OK);
    }
    std::size_t Count(CK_OBJECT_CLASS cls) { return testpki::FindObjects(F(), Session(), cls).size(); }

    void LogIn() {
        Type(Page(), kPinField, pagetest::kUserPin);
        ExpectNoBox([&] { Click(Page(), kAcceptButton); });
        ASSERT_EQ(Page()->m_loggedIn, 1);
        Tree()->expandAll();
    }

    QTreeWidgetItem* Find(const QString& text, int nth = 0) {
        const auto items = Tree()->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
        return nth < items.size() ? items[nth] : nullptr;
    }
    void ClickItem(QTreeWidgetItem* item) {
        ASSERT_NE(item, nullptr);
        Tree()->scrollToItem(item);
        QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, {}, Tree()->visualItemRect(item).center());
    }
    void DoubleClickItem(QTreeWidgetItem* item) {
        ASSERT_NE(item, nullptr);
        Tree()->scrollToItem(item);
        // As a mouse delivers it: a click, then the second press as a double click, then its release.
        const QPoint at = Tree()->visualItemRect(item).center();
        QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(Tree()->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(Tree()->viewport(), Qt::LeftButton, {}, at);
    }
    // Chooses the menu item with this command when the context menu opens; records what opened.
    void ChooseFromMenu(int command) {
        CCertificates::SetContextMenuHookForTests([this, command](QMenu& menu, const QPoint& at) -> QAction* {
            menuAt.push_back(at);
            menuTexts.clear();
            QAction* chosen = nullptr;
            for (QAction* action : menu.actions()) {
                menuTexts << action->text();
                if (action->data().toInt() == command) {
                    chosen = action;
                }
            }
            return chosen;
        });
    }
    // A right click inside the tree, below its items, where it selects nothing.
    void RightClickInTree() {
        const QPoint inside = Tree()->viewport()->rect().bottomLeft() + QPoint(4, -4);
        QContextMenuEvent event(QContextMenuEvent::Mouse, Tree()->viewport()->mapTo(Page(), inside),
                                Tree()->viewport()->mapToGlobal(inside));
        QApplication::sendEvent(Page(), &event);
    }
    // A right click on an item as the mouse gives it: the press, the context menu event on the tree's
    // viewport (which passes it on to the page), the release.
    void RightClickOn(QTreeWidgetItem* item) {
        ASSERT_NE(item, nullptr);
        Tree()->scrollToItem(item);
        const QPoint at = Tree()->visualItemRect(item).center();
        QTest::mousePress(Tree()->viewport(), Qt::RightButton, {}, at);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, Tree()->viewport()->mapToGlobal(at));
        QApplication::sendEvent(Tree()->viewport(), &event);
        QTest::mouseRelease(Tree()->viewport(), Qt::RightButton, {}, at);
    }
    // Deletes from a right click on `item` (null: below the items), `answer` queued for the question;
    // the boxes shown.
    std::vector<MessageBox::Shown> DeleteAt(QTreeWidgetItem* item, MessageBox::Answer answer) {
        MessageBox::TakeShown();
        MessageBox::QueueAnswer(answer);
        ChooseFromMenu(CCertificates::kDeleteCommand);
        if (item != nullptr) {
            RightClickOn(item);
        } else {
            RightClickInTree();
        }
        return MessageBox::TakeShown();
    }
    // The delete command's question: `key`'s text naming the group and its container, Yes/No with No
    // the default.
    void ExpectDeleteQuestion(const MessageBox::Shown& box, LangKey key, const QString& group,
                              const QString& container) {
        EXPECT_EQ(box.text, pagetest::Text(key).arg(group, container));
        EXPECT_EQ(box.caption, pagetest::Text(LangKey::kMessageCaption));
        EXPECT_EQ(box.icon, MessageBox::Icon::Question);
        EXPECT_EQ(box.buttons, MessageBox::Buttons::YesNo);
        EXPECT_EQ(box.defaultAnswer, std::optional(MessageBox::Answer::No));
        EXPECT_EQ(box.ownerAtShow, Page());
    }
    // The user goes to another window and comes back to this one.
    void ComeBackToTheWindow() {
        QEvent away(QEvent::WindowDeactivate);
        QApplication::sendEvent(Page()->window(), &away);
        QEvent back(QEvent::WindowActivate);
        QApplication::sendEvent(Page()->window(), &back);
    }
    // Runs a command from the context menu, as a right click inside the tree would.
    // The installation and the PFX import end on their worker: the call returns once their outcome is
    // shown. The key request is left running, for its tests to look at.
    void RunCommand(int command) {
        ChooseFromMenu(command);
        RightClickInTree();
        if (command == CCertificates::kInstallCommand || command == CCertificates::kImportPfxCommand) {
            WaitForWorker();
        }
    }
    void WaitForWorker() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !Page()->WorkRunning(); }, 180000));
    }

    // The page goes as the main window's pages go: deleted, with whatever it still runs.
    void DestroyPage() {
        delete page_;
        page_ = nullptr;
    }

    TokenContext filler;
    std::vector<QString> viewed;
    std::vector<QPoint> menuAt;
    QStringList menuTexts;

private:
    CCertificates* page_ = nullptr;
};

} // namespace certtest
