// The main window against the software token: how it is built, navigation by entry, the certificates
// entry and the flags of the pages, the watcher, and the ways the window ends.
#include "app/about_dlg.h"
#include "app/about_page.h"
#include "pages/certificates_page.h"
#include "pages/key_request_dialog.h"
#include "softtoken/admin.h"
#include "tests/app/app_fixture.h"
#include "tests/widgets/gui_test_support.h"
#include "widgets/bitmap_picture.h"
#include "widgets/dir_tree_ctrl.h"
#include "widgets/fonts.h"
#include "widgets/layout_adapter.h"

#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItemIterator>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

using namespace apptest;

namespace {

// Every page the tree can reach, with the entry text that reaches it.
struct EntryCase {
    const char* name;
    QString text;
    PageId page;
};

std::vector<EntryCase> StandardEntries() {
    return {
        {"change PIN", KeyText(LangKey::kChangePinEntry), PageId::ChangePin},
        {"reset PIN", KeyText(LangKey::kResetPinEntry), PageId::ResetPin},
        {"change SO PIN", KeyText(LangKey::kChangeSoPinEntry), PageId::ChangeSoPin},
        {"initialise token", KeyText(LangKey::kInitTokenEntry), PageId::InitToken},
        {"certificates", KeyText(LangKey::kCertificatesEntry), PageId::Certificates},
        {"start page", KeyText(LangKey::kAboutEntry), PageId::About},
    };
}

std::vector<EntryCase> ExtraEntries() {
    return {
        {"change token name", KeyText(LangKey::kChangeTokenNameEntry), PageId::ChangeTokenName},
        {"unlock code", QStringLiteral("Phát sinh mã RPC"), PageId::UnlockCode},
        {"token information", QStringLiteral(" Thông tin PKCS#11"), PageId::TokenInfo},
    };
}

// The pages an entry shows: its own, or none while that page is not built (an empty page area).
std::vector<PageId> Expected(const CTovrelDlg& window, PageId page) {
    if (window.MadePage(page) == nullptr) {
        return {};
    }
    return {page};
}

// The whole tree (with the all-pages option), depth first: each entry's image in the tree's image list
// and the page it carries.
struct TreeCase {
    QString text;
    int image;
    std::optional<PageId> page;
};

std::vector<TreeCase> FullTree() {
    return {
        {KeyText(LangKey::kManageToken), 0, std::nullopt},
        {KeyText(LangKey::kChangePinEntry), 2, PageId::ChangePin},
        {KeyText(LangKey::kResetPinEntry), 4, PageId::ResetPin},
        {KeyText(LangKey::kChangeSoPinEntry), 5, PageId::ChangeSoPin},
        {KeyText(LangKey::kChangeTokenNameEntry), 1, PageId::ChangeTokenName},
        {QStringLiteral("Phát sinh mã RPC"), 3, PageId::UnlockCode},
        {QStringLiteral(" Thông tin PKCS#11"), 9, PageId::TokenInfo},
        {KeyText(LangKey::kInitTokenEntry), 6, PageId::InitToken},
        {KeyText(LangKey::kCertificatesEntry), 7, PageId::Certificates},
        {KeyText(LangKey::kAboutEntry), 9, PageId::About},
    };
}

std::vector<QTreeWidgetItem*> EntriesDepthFirst(CDirTreeCtrl& tree) {
    std::vector<QTreeWidgetItem*> entries;
    for (QTreeWidgetItemIterator it(&tree); *it != nullptr; ++it) {
        entries.push_back(*it);
    }
    return entries;
}

// The index of the entry's image in the tree's image list, or -1.
int ImageIndex(const CDirTreeCtrl& tree, const QTreeWidgetItem* entry) {
    const std::vector<QIcon>& images = tree.ImageList();
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (images[i].cacheKey() == entry->icon(0).cacheKey()) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace

TEST_F(WindowTest, OpensOnTheStartPageWithTheSevenEntries) {
    CTovrelDlg& w = Open();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Ixa AdminTool v2"));

    const QStringList outline{KeyText(LangKey::kManageToken),
                              "  " + KeyText(LangKey::kChangePinEntry),
                              "  " + KeyText(LangKey::kResetPinEntry),
                              "  " + KeyText(LangKey::kChangeSoPinEntry),
                              "  " + KeyText(LangKey::kInitTokenEntry),
                              KeyText(LangKey::kCertificatesEntry),
                              KeyText(LangKey::kAboutEntry)};
    EXPECT_EQ(TreeOutline(*w.Tree()), outline);
    for (const QString& text : {KeyText(LangKey::kManageToken), KeyText(LangKey::kCertificatesEntry),
                                KeyText(LangKey::kAboutEntry)}) {
        EXPECT_TRUE(FindEntry(*w.Tree(), text)->font(0).bold()) << text.toStdString();
    }
    EXPECT_FALSE(FindEntry(*w.Tree(), KeyText(LangKey::kChangePinEntry))->font(0).bold());
    EXPECT_EQ(w.Tree()->ImageList().size(), 10u);
    EXPECT_EQ(w.Tree()->palette().color(QPalette::Base), QColor(Qt::white));
    // One and a half times the natural height of a line.
    const int natural = std::max(w.Tree()->fontMetrics().height(), 16) + 2;
    EXPECT_EQ(w.Tree()->ItemHeight(), natural * 3 / 2);

    EXPECT_EQ(w.Tree()->currentItem(), w.AboutItem());
    EXPECT_EQ(ShownPages(w), std::vector<PageId>{PageId::About});
    EXPECT_TRUE(w.Tree()->isEnabled());
    EXPECT_TRUE(w.TokenReady());

    // Every page fills the page area, and the page frames carry the bold title font.
    const QWidget* area = w.Control(104);
    for (const PageRow& row : PageTable()) {
        const PageId id = row.id;
        CTemplateDialog* page = w.Page(id);
        if (page == nullptr) {
            continue;
        }
        EXPECT_EQ(page->parentWidget(), area);
        EXPECT_EQ(page->geometry(), area->rect());
        for (int frame : TitleFrames(id)) {
            ASSERT_NE(page->Control(frame), nullptr) << frame;
            EXPECT_EQ(page->Control(frame)->font(), w.TitleFont()) << frame;
        }
    }
    EXPECT_TRUE(w.TitleFont().bold());
    EXPECT_EQ(w.TitleFont().family(), QStringLiteral("Calibri (Body)"));

    // The banner and the start page's picture.
    EXPECT_EQ(w.ControlAs<CBitmapPicture>(105)->ResourceId(), 114);
    auto* about = qobject_cast<CAbout*>(w.Page(PageId::About));
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->Picture()->ResourceId(), 140);
    EXPECT_TRUE(about->Picture()->HasBitmap());
}

TEST_F(WindowTest, EachEntryShowsItsPageAndHidesTheOneLeft) {
    CTovrelDlg& w = Open();
    for (const EntryCase& entry : StandardEntries()) {
        SCOPED_TRACE(entry.name);
        Select(entry.text);
        ASSERT_NE(w.Tree()->currentItem(), nullptr);
        EXPECT_EQ(w.Tree()->currentItem()->text(0), entry.text);
        EXPECT_EQ(w.Tree()->selectedItems(), QList<QTreeWidgetItem*>{w.Tree()->currentItem()});
        EXPECT_EQ(ShownPages(w), Expected(w, entry.page));
    }
    // And back, the other way round.
    const std::vector<EntryCase> entries = StandardEntries();
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        SCOPED_TRACE(entry->name);
        Select(entry->text);
        EXPECT_EQ(ShownPages(w), Expected(w, entry->page));
    }
}

// The tree always shows which page is open: a click below the items keeps the selection, and closing
// the branch that holds it moves it to an entry in view whose page is the one shown.
TEST_F(WindowTest, TheTreeKeepsTheOpenPageSelectedInView) {
    CTovrelDlg& w = Open();
    CDirTreeCtrl& tree = *w.Tree();
    QTreeWidgetItem* resetPin = FindEntry(tree, KeyText(LangKey::kResetPinEntry));
    Select(KeyText(LangKey::kResetPinEntry));
    ASSERT_EQ(tree.currentItem(), resetPin);

    const QPoint below(10, tree.viewport()->height() - 3);
    ASSERT_EQ(tree.itemAt(below), nullptr) << "the tree has no empty space below its items";
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, below);
    QTest::mouseDClick(tree.viewport(), Qt::LeftButton, {}, below);
    EXPECT_EQ(tree.currentItem(), resetPin);
    EXPECT_EQ(tree.selectedItems(), QList<QTreeWidgetItem*>{resetPin});
    EXPECT_EQ(ShownPages(w), Expected(w, PageId::ResetPin));

    // Closed through the view, as a click on the branch's button does.
    tree.collapse(tree.indexFromItem(resetPin->parent()));
    QTest::qWait(50); // the heading hands its selection on through a queued call
    QTreeWidgetItem* current = tree.currentItem();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(tree.selectedItems(), QList<QTreeWidgetItem*>{current});
    for (QTreeWidgetItem* up = current->parent(); up != nullptr; up = up->parent()) {
        EXPECT_TRUE(up->isExpanded()) << "the selected entry is hidden in a closed branch";
    }
    EXPECT_TRUE(tree.visualItemRect(current).isValid());
    // The heading hands the selection to its first child, whose page shows.
    EXPECT_EQ(current, FindEntry(tree, KeyText(LangKey::kChangePinEntry)));
    EXPECT_EQ(ShownPages(w), Expected(w, PageId::ChangePin));
}

// The bold title font the window gives the page frames is taller than the dialog font the pages were
// laid out with: each frame makes room for it above, so neither the title nor the frame's line comes
// against the first row.
TEST_F(WindowTest, FrameTitlesLeaveRoomAboveTheFirstRow) {
    CTovrelDlg& w = Open(/*allPages=*/true);
    for (const PageRow& row : PageTable()) {
        const PageId id = row.id;
        CTemplateDialog* page = w.Page(id);
        for (int frameId : TitleFrames(id)) {
            auto* frame = page != nullptr ? page->ControlAs<QGroupBox>(frameId) : nullptr;
            if (frame == nullptr) {
                continue;
            }
            SCOPED_TRACE(frameId);
            EXPECT_TRUE(frame->font().bold());
            int firstRow = page->height();
            for (const QPointer<QWidget>& control : page->Controls()) {
                if (control != frame && !control->isHidden() &&
                    frame->geometry().contains(control->geometry())) {
                    firstRow = std::min(firstRow, control->geometry().top());
                }
            }
            const int line = frame->y() + FrameLineOffset(frame);
            EXPECT_GE(frame->y(), 0);
            EXPECT_LE(frame->y() + frame->fontMetrics().height(), line) << "the title crosses the line";
            EXPECT_GE(firstRow - line, 6) << "the first row is against the frame's line";
        }
    }
}

TEST_F(WindowTest, TheKeyOneEntryLeadsOnToItsFirstChild) {
    CTovrelDlg& w = Open();
    QTreeWidgetItem* heading = FindEntry(*w.Tree(), KeyText(LangKey::kManageToken));
    QTreeWidgetItem* changePin = FindEntry(*w.Tree(), KeyText(LangKey::kChangePinEntry));
    // Clicked while closed, and again from inside the open branch: the heading never keeps the
    // selection, and the page of its first child shows.
    for (const char* from : {"start page", "change SO PIN"}) {
        SCOPED_TRACE(from);
        Select(from == std::string("start page") ? KeyText(LangKey::kAboutEntry)
                                                 : KeyText(LangKey::kChangeSoPinEntry));
        Select(KeyText(LangKey::kManageToken));
        EXPECT_TRUE(QTest::qWaitFor([&] { return w.Tree()->currentItem() == changePin; }, 2000));
        EXPECT_EQ(w.Tree()->selectedItems(), QList<QTreeWidgetItem*>{changePin});
        EXPECT_TRUE(heading->isExpanded());
        EXPECT_EQ(ShownPages(w), Expected(w, PageId::ChangePin));
    }
}

TEST_F(WindowTest, AllPagesAddsThreeEntriesThatReachTheirPages) {
    CTovrelDlg& w = Open(/*allPages=*/true);
    const QStringList outline{KeyText(LangKey::kManageToken),
                              "  " + KeyText(LangKey::kChangePinEntry),
                              "  " + KeyText(LangKey::kResetPinEntry),
                              "  " + KeyText(LangKey::kChangeSoPinEntry),
                              "  " + KeyText(LangKey::kChangeTokenNameEntry),
                              QStringLiteral("  Phát sinh mã RPC"),
                              QStringLiteral("   Thông tin PKCS#11"),
                              "  " + KeyText(LangKey::kInitTokenEntry),
                              KeyText(LangKey::kCertificatesEntry),
                              KeyText(LangKey::kAboutEntry)};
    EXPECT_EQ(TreeOutline(*w.Tree()), outline);

    std::vector<EntryCase> entries = ExtraEntries();
    for (const EntryCase& entry : StandardEntries()) {
        entries.push_back(entry);
    }
    for (const EntryCase& entry : entries) {
        SCOPED_TRACE(entry.name);
        Select(entry.text);
        ASSERT_NE(w.Tree()->currentItem(), nullptr);
        EXPECT_EQ(w.Tree()->currentItem()->text(0), entry.text);
        EXPECT_EQ(ShownPages(w), Expected(w, entry.page));
    }
}

TEST_F(WindowTest, EveryEntryHasItsImageAndCarriesItsPage) {
    CTovrelDlg& w = Open(/*allPages=*/true);
    const std::vector<QTreeWidgetItem*> entries = EntriesDepthFirst(*w.Tree());
    const std::vector<TreeCase> expected = FullTree();
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(expected[i].text.toStdString());
        EXPECT_EQ(entries[i]->text(0), expected[i].text);
        EXPECT_EQ(ImageIndex(*w.Tree(), entries[i]), expected[i].image);
        EXPECT_EQ(CTovrelDlg::EntryPage(entries[i]), expected[i].page);
    }
    EXPECT_EQ(w.CertificatesItem(), FindEntry(*w.Tree(), KeyText(LangKey::kCertificatesEntry)));
}

// An entry reaches its page through the page it carries, not through its text: with every text alike
// (as a language file without the tree's keys leaves them) each entry still shows its own page.
TEST_F(WindowTest, EntriesWhoseTextsCoincideStillReachTheirOwnPages) {
    CTovrelDlg& w = Open(/*allPages=*/true);
    const std::vector<QTreeWidgetItem*> entries = EntriesDepthFirst(*w.Tree());
    const std::vector<TreeCase> expected = FullTree();
    ASSERT_EQ(entries.size(), expected.size());
    for (QTreeWidgetItem* entry : entries) {
        entry->setText(0, QString());
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(expected[i].text.toStdString());
        Select(entries[i]);
        if (expected[i].page) {
            EXPECT_EQ(w.Tree()->currentItem(), entries[i]);
            EXPECT_EQ(ShownPages(w), Expected(w, *expected[i].page));
        } else { // the heading leads on to its first child
            EXPECT_TRUE(QTest::qWaitFor([&] { return w.Tree()->currentItem() == entries[i + 1]; }, 2000));
            EXPECT_EQ(ShownPages(w), Expected(w, *expected[i + 1].page));
        }
    }
}

TEST_F(WindowTest, TheCertificatesEntryTakesBackTheTokenChangedFlags) {
    CTovrelDlg& w = Open(/*allPages=*/true);
    std::vector<std::uint32_t*> flags;
    for (PageId id : {PageId::ChangePin, PageId::ChangeTokenName, PageId::InitToken}) {
        ASSERT_NE(w.Handle(id).tokenChanged, nullptr) << testing::PrintToString(id);
        flags.push_back(w.Handle(id).tokenChanged);
    }
    for (PageId id : {PageId::ChangeSoPin, PageId::ResetPin, PageId::UnlockCode, PageId::TokenInfo}) {
        EXPECT_EQ(w.Handle(id).tokenChanged, nullptr) << testing::PrintToString(id);
    }

    for (std::uint32_t* flag : flags) {
        *flag = 1;
    }
    Select(KeyText(LangKey::kResetPinEntry)); // another page leaves the flags alone
    for (std::uint32_t* flag : flags) {
        EXPECT_EQ(*flag, 1u);
    }
    Select(KeyText(LangKey::kCertificatesEntry));
    for (std::uint32_t* flag : flags) {
        EXPECT_EQ(*flag, 0u);
    }
    EXPECT_EQ(ShownPages(w), Expected(w, PageId::Certificates));
}

TEST_F(WindowTest, PullingTheTokenOutBringsTheStartPageBack) {
    CTovrelDlg& w = Open();
    Select(KeyText(LangKey::kChangePinEntry));
    ASSERT_EQ(ShownPages(w), Expected(w, PageId::ChangePin));
    // The watcher has seen the token.
    ASSERT_TRUE(QTest::qWaitFor([&] { return env.wrap().calls("C_WaitForSlotEvent") > 0; }, 6000));

    softtoken::UnplugToken(env.directory(), tokenId);
    // One poll interval of the watcher, with room for a slow machine.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.Tree()->currentItem() == w.AboutItem(); }, 6000));
    EXPECT_EQ(ShownPages(w), std::vector<PageId>{PageId::About});

    // Plugging it in again changes nothing that shows; every entry still works.
    softtoken::PlugToken(env.directory(), tokenId, 0);
    const unsigned long polls = env.wrap().calls("C_WaitForSlotEvent");
    EXPECT_TRUE(QTest::qWaitFor([&] { return env.wrap().calls("C_WaitForSlotEvent") > polls + 1; }, 6000));
    EXPECT_EQ(w.Tree()->currentItem(), w.AboutItem());
    EXPECT_TRUE(w.Tree()->isEnabled());
    Select(KeyText(LangKey::kChangeSoPinEntry));
    EXPECT_EQ(ShownPages(w), Expected(w, PageId::ChangeSoPin));
}

// Logs the certificates page in through its controls; the page must be shown.
CCertificates* LogInOnCertificatesPage(CTovrelDlg& w) {
    auto* page = qobject_cast<CCertificates*>(w.Page(PageId::Certificates));
    if (page == nullptr) {
        ADD_FAILURE() << "no certificates page";
        return nullptr;
    }
    page->ControlAs<QLineEdit>(130)->setText(QString::fromLatin1(kUserPin));
    QTest::mouseClick(page->ControlAs<QPushButton>(123), Qt::LeftButton);
    EXPECT_EQ(page->m_loggedIn, 1);
    return page;
}

TEST_F(WindowTest, PullingTheTokenOutShowsTheCertificatesLoginViewWithoutLoggingOut) {
    CTovrelDlg& w = Open();
    Select(KeyText(LangKey::kCertificatesEntry));
    CCertificates* page = LogInOnCertificatesPage(w);
    ASSERT_NE(page, nullptr);
    ASSERT_FALSE(page->Control(134)->isHidden());
    ASSERT_TRUE(QTest::qWaitFor([&] { return env.wrap().calls("C_WaitForSlotEvent") > 0; }, 6000));

    ASSERT_NE(BoundToken(), std::nullopt);

    softtoken::UnplugToken(env.directory(), tokenId);
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->Control(134)->isHidden(); }, 6000));
    EXPECT_EQ(page->m_loggedIn, 1);
    EXPECT_FALSE(page->Control(130)->isHidden());
    EXPECT_EQ(page->ControlAs<QGroupBox>(1048)->title(), KeyText(LangKey::kLoginTitle));
    EXPECT_EQ(ShownPages(w), std::vector<PageId>{PageId::About});

    // The login's token went: nothing is bound to it any more, and every page's flag says the token
    // changed, so the page logs out once its entry is selected again.
    EXPECT_EQ(BoundToken(), std::nullopt);
    EXPECT_EQ(*w.Handle(PageId::ChangePin).tokenChanged, 1u);
    softtoken::PlugToken(env.directory(), tokenId, 0);
    Select(KeyText(LangKey::kCertificatesEntry));
    EXPECT_EQ(page->m_loggedIn, 0);
    EXPECT_EQ(*w.Handle(PageId::ChangePin).tokenChanged, 0u);
}

TEST_F(WindowTest, ATokenChangeLogsTheCertificatesPageOutWhenItsEntryIsSelected) {
    CTovrelDlg& w = Open();
    Select(KeyText(LangKey::kCertificatesEntry));
    CCertificates* page = LogInOnCertificatesPage(w);
    ASSERT_NE(page, nullptr);
    Select(KeyText(LangKey::kChangePinEntry));
    *w.Handle(PageId::ChangePin).tokenChanged = 1;
    Select(KeyText(LangKey::kCertificatesEntry));
    EXPECT_EQ(page->m_loggedIn, 0);
    EXPECT_EQ(page->Tree()->topLevelItemCount(), 0);
    EXPECT_FALSE(page->Control(130)->isHidden());
    EXPECT_TRUE(page->isVisible());
}

TEST_F(WindowTest, StartsWithoutAToken) {
    softtoken::UnplugToken(env.directory(), tokenId);
    CTovrelDlg& w = Open();
    EXPECT_EQ(ShownPages(w), std::vector<PageId>{PageId::About});
    EXPECT_TRUE(w.Tree()->isEnabled());
    for (const EntryCase& entry : StandardEntries()) {
        SCOPED_TRACE(entry.name);
        Select(entry.text);
        EXPECT_EQ(ShownPages(w), Expected(w, entry.page));
    }
}

// Closing, Escape and Enter all end the window the same way: the watcher stopped and joined, then
// the middleware finalised.
TEST_F(WindowTest, EveryWayOfEndingStopsTheWatcherBeforeFinalising) {
    const struct {
        const char* name;
        std::function<void(CTovrelDlg&)> end;
    } cases[] = {
        {"close", [](CTovrelDlg& w) { w.close(); }},
        {"Escape", [](CTovrelDlg& w) { QTest::keyClick(w.Tree(), Qt::Key_Escape); }},
        {"Enter", [](CTovrelDlg& w) { QTest::keyClick(w.Tree(), Qt::Key_Return); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTovrelDlg& w = Open();
        ASSERT_TRUE(QTest::qWaitFor([&] { return env.wrap().calls("C_WaitForSlotEvent") > 0; }, 6000));
        w.Tree()->setFocus();
        env.wrap().clearLog();
        c.end(w);
        EXPECT_FALSE(w.isVisible());
        EXPECT_FALSE(w.Watcher().Started()); // joined
        EXPECT_EQ(w.Watcher().ExitCode(), 0);
        const std::vector<std::string> log = env.wrap().callLog();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "C_Finalize"); // nothing of the watcher's after it
        window.reset();
    }
}

// Keeps the certificates page's worker inside C_GenerateKeyPair for a moment.
void SlowKeyPair(const char* entry) {
    if (std::strcmp(entry, "C_GenerateKeyPair") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

// A window closed while the certificates page generates a key waits for that worker too: the
// middleware is finalised after the worker's last call, not under it.
TEST_F(WindowTest, EndingWaitsForTheKeyGenerationBeforeFinalising) {
    CTovrelDlg& w = Open();
    Select(KeyText(LangKey::kCertificatesEntry));
    CCertificates* page = LogInOnCertificatesPage(w);
    ASSERT_NE(page, nullptr);
    const std::string path = env.directory() + "/closing.csr";
    CKeyRequestDialog::SetModalHookForTests([&](CKeyRequestDialog& d) {
        d.SubjectEdit(SubjectField::CommonName)->setText("Closing");
        d.PathEdit()->setText(QString::fromStdString(path));
        QTest::mouseClick(d.OkButton(), Qt::LeftButton);
    });
    env.wrap().setHooks(&SlowKeyPair, nullptr);
    page->OnGenerateKeyRequest();
    CKeyRequestDialog::SetModalHookForTests({});
    ASSERT_TRUE(page->WorkRunning());

    w.close();
    EXPECT_FALSE(page->WorkRunning());
    page->FinishWork(); // so a worker left running would have its calls logged after C_Finalize
    env.wrap().setHooks(nullptr, nullptr);
    const std::vector<std::string> log = env.wrap().callLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "C_Finalize");
    EXPECT_NE(std::find(log.begin(), log.end(), "C_GenerateKeyPair"), log.end());
    QCoreApplication::sendPostedEvents(); // the worker's end, posted to the page, shows nothing now
}

TEST_F(WindowTest, WorksOnWhenTheWatcherCannotBindTheMiddleware) {
    // The start-up check bound it; the watcher's own binding fails.
    env.wrap().fail("C_Initialize", 1, CKR_DEVICE_ERROR);
    CTovrelDlg& w = Open();
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.Watcher().ExitCode() == 1; }, 6000));
    Select(KeyText(LangKey::kChangeSoPinEntry));
    EXPECT_EQ(ShownPages(w), Expected(w, PageId::ChangeSoPin));
}

TEST_F(WindowTest, F1AndTheBannerMenuOpenTheAboutBox) {
    CTovrelDlg& w = Open();
    // The About box is modal: it is looked at and closed from inside its own event loop.
    QString caption;
    int boxes = 0;
    auto closeBox = [&] {
        auto* box = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            return;
        }
        ++boxes;
        caption = box->windowTitle();
        box->SendCommand(1); // OK
    };
    QTimer::singleShot(0, closeBox);
    QTest::keyClick(w.Tree(), Qt::Key_F1);
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(caption, KeyText(LangKey::kAboutTitle));

    // The banner's context menu holds "&About".
    auto* banner = w.Control(105);
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(menu->actions().size(), 1);
        EXPECT_EQ(menu->actions().front()->text(), QStringLiteral("&About"));
        QTimer::singleShot(0, closeBox);
        menu->actions().front()->trigger();
        menu->close();
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), banner->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(banner, &event);
    EXPECT_EQ(boxes, 2);
}

// Pages are made when first needed. Each shows, pixel for pixel, what it shows when every page is made at
// start, also when the token went and came back before it was made: the token-changed flags it missed are
// its own once it is made, and the certificates page logs out as it would have.
TEST_F(WindowTest, APageMadeOnFirstUseShowsWhatItShowsWhenMadeAtStart) {
    struct Seen {
        std::map<PageId, QImage> pictures;
        std::vector<std::uint32_t> flags; // ChangePin, ChangeTokenName, InitToken, before the certificates
    };
    const auto run = [&](bool pagesAtStart) {
        Seen seen;
        CTovrelDlg::Options options;
        options.allPages = true;
        options.watcherInterval = std::chrono::milliseconds(5);
        options.pagesAtStart = pagesAtStart;
        window = std::make_unique<CTovrelDlg>(options);
        EXPECT_TRUE(ShowActive(window.get()));
        CTovrelDlg& w = *window;
        EXPECT_EQ(w.MadePage(PageId::ChangePin) != nullptr, pagesAtStart);

        Select(PageId::ResetPin);
        softtoken::UnplugToken(env.directory(), tokenId);
        EXPECT_TRUE(QTest::qWaitFor([&] { return w.Tree()->currentItem() == w.AboutItem(); }, 6000));
        softtoken::PlugToken(env.directory(), tokenId, 0);
        w.Tree()->setEnabled(false);
        EXPECT_TRUE(QTest::qWaitFor([&] { return w.Tree()->isEnabled(); }, 6000));

        for (PageId id : {PageId::ChangePin, PageId::ChangeTokenName, PageId::InitToken}) {
            seen.flags.push_back(*w.Handle(id).tokenChanged);
        }
        for (const PageRow& row : PageTable()) {
            Select(row.id);
            EXPECT_EQ(ShownPages(w), std::vector<PageId>{row.id});
            w.Tree()->setFocus(); // no blinking cursor in the pictures
            seen.pictures[row.id] = w.Page(row.id)->grab().toImage();
        }
        window.reset();
        return seen;
    };
    const Seen atStart = run(true);
    const Seen onFirstUse = run(false);
    EXPECT_EQ(atStart.flags, (std::vector<std::uint32_t>{1, 1, 1}));
    EXPECT_EQ(onFirstUse.flags, atStart.flags);
    for (const PageRow& row : PageTable()) {
        EXPECT_EQ(onFirstUse.pictures.at(row.id), atStart.pictures.at(row.id))
            << testing::PrintToString(row.id);
    }
}
