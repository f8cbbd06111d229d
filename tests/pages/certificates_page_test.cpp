// The certificates page (CCertificates), its context-menu commands, the PFX password dialog
// (CCPasswordPFX) and the key request dialog (CKeyRequestDialog), worked through their controls against
// the software token.
#include "pages/certificate_viewer.h"
#include "pages/certificates_page.h"
#include "pages/key_request_dialog.h"
#include "tests/pages/page_fixture.h"
#include "tests/support/test_pki.h"
#include "token/certificates.h"
#include "token/operations.h"
#include "widgets/dir_tree_ctrl.h"
#include "widgets/file_dialog.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidgetItem>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

using pagetest::kUserPin;
using Icon = MessageBox::Icon;
using Answer = MessageBox::Answer;

constexpr int kPinField = 130;
constexpr int kAcceptButton = 123;
constexpr int kClearButton = 124;
constexpr int kViewButton = 131;
constexpr int kExitButton = 133;
constexpr int kPinLabel = 129;
constexpr int kTreeId = 134;
constexpr int kPasswordField = 1075;

// The tree's images in image-list order, by the bitmap each stands for.
constexpr int kBitmaps[] = {174, 113, 108, 112, 111};

// The tree, depth first: each item as its text indented by two blanks per level, the bitmap of its
// image in brackets, and "bold" for a bold item.
QStringList Outline(const CDirTreeCtrl& tree) {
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

// Outline lines of a group, its container item and its leaves (keys 13, 14, 15).
QStringList Group(const QString& name, bool bold, const QString& container,
                  std::initializer_list<int> leaves) {
    QStringList lines{name + " [174]" + (bold ? " bold" : ""), "  " + container + " [113]"};
    for (int key : leaves) {
        const int bitmap = key == 13 ? 108 : key == 14 ? 112 : 111;
        lines << "    " + pagetest::Text(key) + QStringLiteral(" [%1]").arg(bitmap);
    }
    return lines;
}

softtoken::NewTokenSettings RoomySpec() {
    softtoken::NewTokenSettings tokenSettings = pagetest::NewToken();
    tokenSettings.publicMemory = tokenSettings.privateMemory = 1024 * 1024;
    return tokenSettings;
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
        Type(Page(), kPinField, kUserPin);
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
    void RightClickInTree() {
        const QPoint inside = Tree()->rect().center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, Tree()->mapTo(Page(), inside),
                                Tree()->mapToGlobal(inside));
        QApplication::sendEvent(Page(), &event);
    }
    // Runs a command from the context menu, as a right click inside the tree would.
    void RunCommand(int command) {
        ChooseFromMenu(command);
        RightClickInTree();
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

// ---- The views and the login ----

TEST_F(CertificatesPageTest, StartsInTheLoginViewWithItsTexts) {
    CCertificates* page = Page();
    EXPECT_EQ(page->m_loggedIn, 0);
    EXPECT_EQ(page->ControlAs<QGroupBox>(1048)->title(), pagetest::Text(10));
    EXPECT_EQ(page->ControlAs<QLabel>(127)->text(), pagetest::Text(10));
    EXPECT_TRUE(page->Control(127)->isHidden());
    EXPECT_EQ(page->ControlAs<QLabel>(kPinLabel)->text(), pagetest::Text(11));
    EXPECT_EQ(page->ControlAs<QPushButton>(kAcceptButton)->text(), pagetest::Text(154));
    EXPECT_EQ(page->ControlAs<QPushButton>(kClearButton)->text(), pagetest::Text(151));
    EXPECT_EQ(page->ControlAs<QPushButton>(kViewButton)->text(), pagetest::Text(155));
    EXPECT_EQ(page->ControlAs<QPushButton>(kExitButton)->text(), pagetest::Text(156));
    EXPECT_EQ(Field(page, kPinField)->echoMode(), QLineEdit::Password);
    for (int id : {kPinField, kAcceptButton, kClearButton, kPinLabel}) {
        EXPECT_TRUE(page->Control(id)->isVisible() && page->Control(id)->isEnabled()) << id;
    }
    for (int id : {kViewButton, kExitButton, kTreeId}) {
        EXPECT_TRUE(page->Control(id)->isHidden() && !page->Control(id)->isEnabled()) << id;
    }
}

TEST_F(CertificatesPageTest, LogsInShowsTheTreeAndLogsOutAgain) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    CCertificates* page = Page();
    Type(page, kPinField, kUserPin);
    ExpectNoBox([&] { PressKey(page, kPinField, Qt::Key_Return); }); // Enter logs in like the button

    EXPECT_EQ(page->m_loggedIn, 1);
    EXPECT_EQ(QString::fromUtf16(g_loginPin.view().data(), g_loginPin.size()), kUserPin);
    EXPECT_TRUE(FieldText(page, kPinField).isEmpty());
    EXPECT_EQ(page->ControlAs<QGroupBox>(1048)->title(), pagetest::Text(12));
    EXPECT_EQ(page->ControlAs<QLabel>(127)->text(), pagetest::Text(12));
    for (int id : {kPinField, kAcceptButton, kClearButton, kPinLabel}) {
        EXPECT_TRUE(page->Control(id)->isHidden() && !page->Control(id)->isEnabled()) << id;
    }
    EXPECT_TRUE(page->Control(kTreeId)->isVisible() && page->Control(kTreeId)->isEnabled());
    EXPECT_TRUE(page->Control(kExitButton)->isVisible() && page->Control(kExitButton)->isEnabled());
    EXPECT_TRUE(page->Control(kViewButton)->isVisible());
    EXPECT_FALSE(page->Control(kViewButton)->isEnabled());
    EXPECT_EQ(Tree()->topLevelItemCount(), 1);
    EXPECT_EQ(SessionState(), CKS_RW_USER_FUNCTIONS);

    // Enter in the logged-in view asks the token for nothing.
    EXPECT_EQ(page->focusWidget(), Tree()) << "the tree takes the focus from the hidden PIN field";
    wrap.clearLog();
    ExpectNoBox([&] { QTest::keyClick(Tree(), Qt::Key_Return); });
    EXPECT_TRUE(wrap.callLog().empty()) << testing::PrintToString(wrap.callLog());

    ExpectNoBox([&] { Click(page, kExitButton); });
    EXPECT_EQ(page->m_loggedIn, 0);
    EXPECT_EQ(Tree()->topLevelItemCount(), 0);
    EXPECT_EQ(page->ControlAs<QGroupBox>(1048)->title(), pagetest::Text(10));
    EXPECT_TRUE(page->Control(kPinField)->isVisible());
    EXPECT_TRUE(page->Control(kTreeId)->isHidden());
    EXPECT_EQ(SessionState(), CKS_RW_PUBLIC_SESSION);
}

TEST_F(CertificatesPageTest, ClearEmptiesThePinAndResetKeepsTheLogin) {
    CreateToken();
    Type(Page(), kPinField, "1234");
    ExpectNoBox([&] { Click(Page(), kClearButton); });
    EXPECT_TRUE(FieldText(Page(), kPinField).isEmpty());

    LogIn();
    Page()->ResetToLoginView();
    EXPECT_EQ(Page()->m_loggedIn, 1);
    EXPECT_EQ(Tree()->topLevelItemCount(), 0); // nothing on this token, but the tree was not touched
    EXPECT_TRUE(Page()->Control(kPinField)->isVisible());
    EXPECT_TRUE(Page()->Control(kTreeId)->isHidden());
    EXPECT_EQ(SessionState(), CKS_RW_USER_FUNCTIONS) << "the reset does not log out";
}

struct LoginRow {
    const char* name;
    softtoken::NewTokenSettings tokenSettings;
    bool plugged;
    pagetest::Faults faults;
    QString pin;
    std::function<QString()> message; // empty: no box
    Icon icon;
    bool emptied;
};

void PrintTo(const LoginRow& row, std::ostream* os) {
    *os << row.name;
}

softtoken::NewTokenSettings WithUserTries(unsigned tries) {
    softtoken::NewTokenSettings tokenSettings = pagetest::NewToken();
    tokenSettings.userMaxTries = tries;
    return tokenSettings;
}

class CertificatesLoginTest : public CertificatesPageTest, public ::testing::WithParamInterface<LoginRow> {};

TEST_P(CertificatesLoginTest, RefusesWithItsMessageAndStaysInTheLoginView) {
    const LoginRow& row = GetParam();
    CreateToken(row.tokenSettings);
    if (!row.plugged) {
        Unplug();
    }
    Type(Page(), kPinField, row.pin);
    row.faults(wrap);

    if (row.message) {
        ExpectMessage(ExpectBox([&] { Click(Page(), kAcceptButton); }), Page(), row.message(), row.icon);
    } else {
        ExpectNoBox([&] { Click(Page(), kAcceptButton); });
    }
    EXPECT_EQ(FieldText(Page(), kPinField), row.emptied ? QString() : row.pin);
    EXPECT_EQ(Page()->m_loggedIn, 0);
    EXPECT_TRUE(Page()->Control(kPinField)->isVisible());
    EXPECT_TRUE(g_loginPin.empty());
}

const LoginRow kLoginRows[] = {
    {"NoToken", pagetest::NewToken(), false, pagetest::NoFaults(), kUserPin,
     [] { return pagetest::Text(50); }, Icon::Error, false},
    {"NoSession", pagetest::NewToken(), true, pagetest::FailOnce("C_OpenSession", CKR_DEVICE_ERROR), kUserPin,
     [] { return pagetest::Text(50); }, Icon::Error, false},
    {"NoTokenInfo", pagetest::NewToken(), true, pagetest::FailOnce("C_GetTokenInfo", CKR_DEVICE_ERROR),
     kUserPin, [] { return pagetest::Text(50); }, Icon::Error, false},
    {"PinOneShort", pagetest::WithLimits(4, 8), true, pagetest::NoFaults(), "246",
     [] { return pagetest::LengthText(4, 8); }, Icon::Warning, false},
    {"PinOneLong", pagetest::WithLimits(4, 8), true, pagetest::NoFaults(), "123456789",
     [] { return pagetest::LengthText(4, 8); }, Icon::Warning, false},
    {"WrongPinTwoLeft", pagetest::NewToken(), true, pagetest::NoFaults(), "999999",
     [] { return pagetest::Text(54, 2); }, Icon::Error, true},
    {"WrongPinLastTry", WithUserTries(1), true, pagetest::NoFaults(), "999999",
     [] { return pagetest::Text(53); }, Icon::Information, true},
    {"WrongPinCountersUnreadable", pagetest::NewToken(), true,
     pagetest::FailOnce("E_GetPinCounters", CKR_DEVICE_ERROR), "999999", nullptr, Icon::None, false},
    {"VietnameseLetter", pagetest::NewToken(), true, pagetest::NoFaults(), QStringLiteral(u"mậtkhẩu"),
     [] { return pagetest::Text(LangKey::kPinCharacters); }, Icon::Warning, false},
};

INSTANTIATE_TEST_SUITE_P(Table, CertificatesLoginTest, ::testing::ValuesIn(kLoginRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The tree ----

class CertificatesTreeTest;

struct TreeRow {
    const char* name;
    std::function<void(CertificatesTreeTest&)> put;
    std::function<QStringList()> outline;
};

void PrintTo(const TreeRow& row, std::ostream* os) {
    *os << row.name;
}

class CertificatesTreeTest : public CertificatesPageTest, public ::testing::WithParamInterface<TreeRow> {
public:
    using CertificatesPageTest::PutCertificate;
    using CertificatesPageTest::PutKeys;
    using CertificatesPageTest::PutPair;
    using CertificatesPageTest::PutUndecodable;
};

TEST_P(CertificatesTreeTest, GroupsTheContainers) {
    CreateToken(RoomySpec());
    GetParam().put(*this);
    LogIn();
    EXPECT_EQ(Outline(*Tree()), GetParam().outline());
}

QStringList Concat(std::initializer_list<QStringList> parts) {
    QStringList all;
    for (const QStringList& part : parts) {
        all << part;
    }
    return all;
}

const TreeRow kTreeRows[] = {
    {"CertificateWithBothKeys", [](CertificatesTreeTest& t) { t.PutPair("{pair-A}", "Alpha"); },
     [] {
         return Group("Alpha", true, "{pair-A}", {13, 14, 15});
     }},
    {"KeysWithoutCertificate",
     [](CertificatesTreeTest& t) {
         t.PutKeys("{keys-B}", "Private label", true, false);
         t.PutKeys("{keys-B}", "Public label", false, true);
     },
     // Named after the public key; the private key makes no group of its own.
     [] {
         return Group("Public label", false, "{keys-B}", {14, 15});
     }},
    {"PrivateKeyAlone", [](CertificatesTreeTest& t) { t.PutKeys("{lone-C}", "Lonely", true, false); },
     [] { return Group("Lonely", false, "{lone-C}", {14}); }},
    {"TwoCertificatesInOneContainer",
     [](CertificatesTreeTest& t) {
         t.PutPair("{shared}", "Old");
         t.PutCertificate("{shared}", "Renewed");
     },
     [] {
         return Concat({Group("Old", true, "{shared}", {13, 14, 15}),
                        Group("Renewed", true, "{shared}", {13, 14, 15})});
     }},
    {"GroupsInSlotOrder",
     [](CertificatesTreeTest& t) {
         t.PutKeys("{keys-1}", "Keys one", true, true);
         t.PutCertificate("{cert-2}", "Cert two");
         t.PutKeys("{priv-3}", "Private three", true, false);
     },
     // Slot 0 holds the certificate and both keys of their columns: within a slot the certificate's group
     // comes first, then the public key's, then the private key's.
     [] {
         return Concat({Group("Cert two", true, "{cert-2}", {13}),
                        Group("Keys one", false, "{keys-1}", {14, 15}),
                        Group("Private three", false, "{priv-3}", {14})});
     }},
    {"ThirtyCertificates",
     [](CertificatesTreeTest& t) {
         for (int i = 0; i < 30; ++i) {
             t.PutCertificate("{cert-" + std::to_string(100 + i) + "}", "Cert " + std::to_string(100 + i));
         }
     },
     [] {
         QStringList all;
         for (int i = 0; i < 30; ++i) {
             all << Group(QStringLiteral("Cert %1").arg(100 + i), true,
                          QStringLiteral("{cert-%1}").arg(100 + i), {13});
         }
         return all;
     }},
    {"CertificateThatDoesNotDecode",
     [](CertificatesTreeTest& t) {
         t.PutUndecodable("{broken}");
         t.PutKeys("{broken}", "Broken key", true, true);
     },
     [] {
         return Group("{broken}", true, "{broken}", {13, 14, 15});
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, CertificatesTreeTest, ::testing::ValuesIn(kTreeRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CertificatesPageTest, AnUndecodableCertificateOpensTheCannotReadMessage) {
    CreateToken();
    PutUndecodable("{broken}");
    LogIn();
    ClickItem(Find(pagetest::Text(13)));
    ExpectMessage(ExpectBox([&] { Click(Page(), kViewButton); }), Page(), pagetest::Text(380), Icon::Error);
    EXPECT_TRUE(viewed.empty());
}

// ---- Selection, clicks and the view ----

TEST_F(CertificatesPageTest, SelectionSetsTheContainerAndKindOfEachItem) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    LogIn();
    const struct {
        QString text;
        int kind;
        bool viewEnabled;
    } items[] = {{"Alpha", 10, false},
                 {"{pair-A}", 10, false},
                 {pagetest::Text(13), 0, true},
                 {pagetest::Text(14), 1, false},
                 {pagetest::Text(15), 2, false}};
    for (const auto& item : items) {
        SCOPED_TRACE(item.text.toStdString());
        g_selectedContainer.clear();
        Tree()->setCurrentItem(Find(item.text));
        EXPECT_EQ(g_selectedContainer, u"{pair-A}");
        EXPECT_EQ(Page()->m_selectedKind, item.kind);
        EXPECT_EQ(Page()->Control(kViewButton)->isEnabled(), item.viewEnabled);
    }
}

TEST_F(CertificatesPageTest, ClicksSetTheViewContainerAndArrowKeysDoNot) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    PutPair("{pair-B}", "Beta", 1);
    LogIn();
    QTreeWidgetItem* leafA = Find(pagetest::Text(13), 0);
    QTreeWidgetItem* leafB = Find(pagetest::Text(13), 1);

    ClickItem(leafA);
    EXPECT_EQ(Page()->m_viewContainer, u"{pair-A}");
    EXPECT_TRUE(Page()->Control(kViewButton)->isEnabled());

    // Down the tree to the other certificate with the keyboard: the button follows, the view container
    // stays where the click left it.
    Tree()->setFocus();
    while (Tree()->currentItem() != leafB) {
        QTest::keyClick(Tree(), Qt::Key_Down);
    }
    EXPECT_TRUE(Page()->Control(kViewButton)->isEnabled());
    EXPECT_EQ(g_selectedContainer, u"{pair-B}");
    EXPECT_EQ(Page()->m_viewContainer, u"{pair-A}");
    ExpectNoBox([&] { Click(Page(), kViewButton); });
    EXPECT_EQ(viewed, std::vector<QString>{"Alpha"});

    // A click on a container item empties it; a keyboard move back to a leaf then views nothing.
    ClickItem(Find("{pair-A}"));
    EXPECT_TRUE(Page()->m_viewContainer.empty());
    EXPECT_FALSE(Page()->Control(kViewButton)->isEnabled());
    Tree()->setCurrentItem(leafA);
    EXPECT_TRUE(Page()->Control(kViewButton)->isEnabled());
    ExpectMessage(ExpectBox([&] { Click(Page(), kViewButton); }), Page(), pagetest::Text(56),
                  Icon::Information);

    // Clicking a group disables the button too.
    ClickItem(leafB);
    ClickItem(Find("Beta"));
    EXPECT_TRUE(Page()->m_viewContainer.empty());
    EXPECT_FALSE(Page()->Control(kViewButton)->isEnabled());
    EXPECT_EQ(viewed.size(), 1u);
}

TEST_F(CertificatesPageTest, DoubleClickViewsEveryCertificateOfTheContainer) {
    CreateToken(RoomySpec());
    for (int i = 0; i < 25; ++i) { // the shared container's certificates sit in the last slots
        PutCertificate("{filler-" + std::to_string(i) + "}", "Filler " + std::to_string(i));
    }
    PutCertificate("{shared}", "Old");
    PutCertificate("{shared}", "Renewed", 1);
    LogIn();

    DoubleClickItem(Find(pagetest::Text(13), 26));
    EXPECT_EQ(viewed, (std::vector<QString>{"Old", "Renewed"}));

    viewed.clear();
    DoubleClickItem(Find("{shared}")); // not a certificate leaf
    EXPECT_TRUE(viewed.empty());
}

// ---- The context menu ----

TEST_F(CertificatesPageTest, ContextMenuOnlyWhenLoggedInAndInsideTheTree) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    ChooseFromMenu(0);
    RightClickInTree();
    EXPECT_TRUE(menuAt.empty()) << "not before the login";

    LogIn();
    RightClickInTree();
    ASSERT_EQ(menuAt.size(), 1u);
    EXPECT_EQ(menuTexts, (QStringList{pagetest::Text(81), pagetest::Text(86), pagetest::Text(82),
                                      QStringLiteral(u"Tạo khóa và yêu cầu chứng thư")}));

    // A right click on the page beside the tree opens nothing.
    const QPoint outside(Tree()->geometry().left() - 2, Tree()->geometry().top() - 2);
    QContextMenuEvent beside(QContextMenuEvent::Mouse, outside, Page()->mapToGlobal(outside));
    QApplication::sendEvent(Page(), &beside);
    EXPECT_EQ(menuAt.size(), 1u);

    // The keyboard's menu key and Shift+F10 open it at the selected item, and only with one selected.
    Tree()->setFocus();
    QTest::keyClick(Tree(), Qt::Key_Menu);
    EXPECT_EQ(menuAt.size(), 1u) << "no item selected";
    QTreeWidgetItem* leaf = Find(pagetest::Text(14));
    Tree()->setCurrentItem(leaf);
    QTest::keyClick(Tree(), Qt::Key_Menu);
    QTest::keyClick(Tree(), Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_EQ(menuAt.size(), 3u);
    const QRect onScreen(Tree()->viewport()->mapToGlobal(Tree()->visualItemRect(leaf).topLeft()),
                         Tree()->visualItemRect(leaf).size());
    EXPECT_TRUE(onScreen.contains(menuAt[1])) << menuAt[1].x() << "," << menuAt[1].y();
    EXPECT_EQ(menuAt[2], menuAt[1]);

    // A right press elsewhere, or a click beside the items, leaves the selection to the commands.
    QTest::mousePress(Tree()->viewport(), Qt::RightButton, {},
                      Tree()->visualItemRect(Find("Alpha")).center());
    QTest::mouseRelease(Tree()->viewport(), Qt::RightButton, {},
                        Tree()->visualItemRect(Find("Alpha")).center());
    QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, {},
                      Tree()->viewport()->rect().bottomRight() - QPoint(2, 2));
    EXPECT_EQ(Tree()->selectedItems(), QList<QTreeWidgetItem*>{leaf});
    EXPECT_EQ(Page()->m_selectedKind, CCertificates::kPrivateKeyLeaf);
}

// ---- Install ----

TEST_F(CertificatesPageTest, InstallAttachesTheFileToItsKeyAndRebuildsTheTree) {
    CreateToken();
    PutKeys("{keys-B}", "Key B", true, true);
    LogIn();
    testpki::KeyPtr key = testpki::PoolRsaKey(0);
    testpki::CertPtr cert = testpki::MakeCertificate(key.get(), "Installed");
    const std::string path = env.directory() + "/installed.cer";
    testpki::WriteFile(path, testpki::Der(cert.get()));

    FileDialog::QueueFileName(QString::fromStdString(path));
    MessageBox::QueueAnswer(Answer::Yes);
    MessageBox::QueueAnswer(Answer::Ok);
    RunCommand(CCertificates::kInstallCommand);

    const auto dialogs = FileDialog::TakeShown();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].filter, "Certificates File (*.cer*)");
    const auto boxes = MessageBox::TakeShown();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, pagetest::Text(80));
    EXPECT_EQ(boxes[0].icon, Icon::Question);
    EXPECT_EQ(boxes[0].buttons, MessageBox::Buttons::YesNo);
    EXPECT_EQ(boxes[0].caption, pagetest::Text(90));
    ExpectMessage(boxes[1], Page(), pagetest::Text(58), Icon::Information);
    Tree()->expandAll();
    EXPECT_EQ(Outline(*Tree()), Group("Installed", true, "{keys-B}", {13, 14, 15}));
}

TEST_F(CertificatesPageTest, InstallRefusedRebuildsTheTreeThenSaysSo) {
    CreateToken();
    PutKeys("{keys-B}", "Key B", true, true);
    LogIn();
    testpki::KeyPtr other = testpki::PoolRsaKey(1);
    testpki::CertPtr cert = testpki::MakeCertificate(other.get(), "Stranger");
    const std::string path = env.directory() + "/stranger.cer";
    testpki::WriteFile(path, testpki::Der(cert.get()));
    PutKeys("{late}", "Late key", true, false); // put behind the page's back: the rebuild shows it

    FileDialog::QueueFileName(QString::fromStdString(path));
    MessageBox::QueueAnswer(Answer::Yes);
    MessageBox::QueueAnswer(Answer::Ok);
    RunCommand(CCertificates::kInstallCommand);

    const auto boxes = MessageBox::TakeShown();
    ASSERT_EQ(boxes.size(), 2u);
    ExpectMessage(boxes[1], Page(), pagetest::Text(59), Icon::Error);
    EXPECT_EQ(Tree()->topLevelItemCount(), 2);
    EXPECT_EQ(Count(CKO_CERTIFICATE), 0u);
}

TEST_F(CertificatesPageTest, InstallCancelledAtEachQuestionChangesNothing) {
    CreateToken();
    PutKeys("{keys-B}", "Key B", true, true);
    LogIn();
    testpki::CertPtr cert = testpki::MakeCertificate(testpki::PoolRsaKey(0).get(), "Installed");
    const std::string path = env.directory() + "/installed.cer";
    testpki::WriteFile(path, testpki::Der(cert.get()));

    wrap.clearLog();
    FileDialog::QueueFileName({}); // Cancel in the file dialog
    ExpectNoBox([&] { RunCommand(CCertificates::kInstallCommand); });

    FileDialog::QueueFileName(QString::fromStdString(path));
    MessageBox::QueueAnswer(Answer::No);
    RunCommand(CCertificates::kInstallCommand);
    EXPECT_EQ(MessageBox::TakeShown().size(), 1u) << "only the question";

    EXPECT_TRUE(wrap.callLog().empty()) << "neither asked the token anything";
    EXPECT_EQ(Count(CKO_CERTIFICATE), 0u);
}

// ---- PFX import ----

class CertificatesPfxTest : public CertificatesPageTest {
protected:
    // The password typed into the dialog, then Enter; or Escape when `password` is null.
    void AnswerPassword(const char* password) {
        CCPasswordPFX::SetModalHookForTests([password](CCPasswordPFX& dialog) {
            if (password == nullptr) {
                PressKey(&dialog, kPasswordField, Qt::Key_Escape);
                return;
            }
            Type(&dialog, kPasswordField, QString::fromUtf8(password));
            PressKey(&dialog, kPasswordField, Qt::Key_Return);
        });
    }
    std::string WritePfx(const std::string& name, const std::string& password) {
        testpki::KeyPtr key = testpki::PoolRsaKey(2);
        testpki::CertPtr cert = testpki::MakeCertificate(key.get(), "Imported");
        const std::string path = env.directory() + "/" + name;
        testpki::WriteFile(path, testpki::Pkcs12(key.get(), cert.get(), {}, password));
        return path;
    }
    std::vector<MessageBox::Shown> Import(const std::string& path, int boxes) {
        FileDialog::QueueFileName(QString::fromStdString(path));
        for (int i = 0; i < boxes; ++i) {
            MessageBox::QueueAnswer(i == 0 ? Answer::Yes : Answer::Ok);
        }
        RunCommand(CCertificates::kImportPfxCommand);
        return MessageBox::TakeShown();
    }
};

TEST_F(CertificatesPfxTest, ImportsTheKeyAndCertificateWithTheLoginPin) {
    CreateToken();
    LogIn();
    AnswerPassword("pfx-pass");
    const auto boxes = Import(WritePfx("a.pfx", "pfx-pass"), 2);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, pagetest::Text(80));
    ExpectMessage(boxes[1], Page(), pagetest::Text(89), Icon::Information);
    EXPECT_EQ(FileDialog::TakeShown().at(0).filter, "Key File (*.pfx* *.p12*)");
    EXPECT_EQ(QString::fromUtf16(Page()->PfxPassword().view().data(), Page()->PfxPassword().size()),
              "pfx-pass");
    ASSERT_EQ(Tree()->topLevelItemCount(), 1);
    EXPECT_EQ(Tree()->topLevelItem(0)->text(0), "Imported");
    EXPECT_EQ(Count(CKO_PRIVATE_KEY), 1u);
}

TEST_F(CertificatesPfxTest, AWrongPasswordShows102AndRebuildsTheTree) {
    CreateToken();
    LogIn();
    PutKeys("{late}", "Late key", true, false);
    AnswerPassword("not-the-one");
    const auto boxes = Import(WritePfx("a.p12", "pfx-pass"), 2);
    ASSERT_EQ(boxes.size(), 2u);
    ExpectMessage(boxes[1], Page(), pagetest::Text(102), Icon::Error);
    EXPECT_EQ(Tree()->topLevelItemCount(), 1) << "rebuilt: the key put meanwhile shows";
}

TEST_F(CertificatesPfxTest, AnyOtherFailureShows101) {
    CreateToken();
    LogIn();
    const std::string path = env.directory() + "/junk.pfx";
    testpki::WriteFile(path, std::string("this is no PKCS#12 file"));
    AnswerPassword("pfx-pass");
    const auto boxes = Import(path, 2);
    ASSERT_EQ(boxes.size(), 2u);
    ExpectMessage(boxes[1], Page(), pagetest::Text(101), Icon::Error);
}

TEST_F(CertificatesPfxTest, CancellingThePasswordKeepsTheLastOneAndImportsNothing) {
    CreateToken();
    LogIn();
    const std::string path = WritePfx("a.pfx", "pfx-pass");
    AnswerPassword("wrong");
    ASSERT_EQ(Import(path, 2).size(), 2u);

    AnswerPassword(nullptr);
    wrap.clearLog();
    EXPECT_EQ(Import(path, 1).size(), 1u) << "only the question";
    EXPECT_TRUE(wrap.callLog().empty());
    EXPECT_EQ(QString::fromUtf16(Page()->PfxPassword().view().data(), Page()->PfxPassword().size()), "wrong");
    EXPECT_EQ(Count(CKO_PRIVATE_KEY), 0u);
}

TEST_F(CertificatesPfxTest, PasswordDialogTextsAndAnEmptyPassword) {
    CCPasswordPFX* dialog = Page()->PfxPasswordDialog();
    EXPECT_EQ(dialog->windowTitle(), pagetest::Text(87));
    EXPECT_EQ(dialog->ControlAs<QLabel>(1074)->text(), pagetest::Text(88));
    EXPECT_EQ(Field(dialog, kPasswordField)->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(dialog->windowIcon().isNull());

    CCPasswordPFX::SetModalHookForTests([](CCPasswordPFX& d) { Click(&d, 1); });
    EXPECT_EQ(dialog->DoModal(), QDialog::Accepted);
    EXPECT_TRUE(dialog->Password().empty());

    CCPasswordPFX::SetModalHookForTests([](CCPasswordPFX& d) {
        EXPECT_TRUE(FieldText(&d, kPasswordField).isEmpty()) << "each run starts empty";
        Type(&d, kPasswordField, "typed");
        Click(&d, 2);
    });
    EXPECT_EQ(dialog->DoModal(), QDialog::Rejected);
    EXPECT_TRUE(dialog->Password().empty());
    EXPECT_TRUE(FieldText(dialog, kPasswordField).isEmpty()) << "the typed text does not stay in the field";
}

// ---- Delete ----

TEST_F(CertificatesPageTest, DeletesTheSelectedObjectOrTheWholeGroup) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    PutPair("{pair-B}", "Beta", 1);
    LogIn();

    // Each step selects a leaf of a group (or, with no leaf key, the group itself) and deletes.
    const struct {
        QString group;
        int leafKey;
        std::size_t certificates, privateKeys, publicKeys;
    } steps[] = {
        {"Alpha", 13, 1, 2, 2},     // Alpha's certificate: its keys now make a group of their own
        {"Alpha key", 14, 1, 1, 2}, // then their private key
        {"Alpha key", 15, 1, 1, 1}, // and their public key
        {"Beta", 0, 0, 0, 0},       // Beta's whole group
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.group.toStdString());
        Tree()->expandAll();
        QTreeWidgetItem* item = Find(step.group);
        ASSERT_NE(item, nullptr);
        if (step.leafKey != 0) {
            QTreeWidgetItem* container = item->child(0);
            item = nullptr;
            for (int i = 0; i < container->childCount(); ++i) {
                if (container->child(i)->text(0) == pagetest::Text(step.leafKey)) {
                    item = container->child(i);
                }
            }
            ASSERT_NE(item, nullptr);
        }
        Tree()->setCurrentItem(item);
        ExpectNoBox([&] { RunCommand(CCertificates::kDeleteCommand); });
        EXPECT_EQ(Count(CKO_CERTIFICATE), step.certificates);
        EXPECT_EQ(Count(CKO_PRIVATE_KEY), step.privateKeys);
        EXPECT_EQ(Count(CKO_PUBLIC_KEY), step.publicKeys);
    }
    EXPECT_EQ(Tree()->topLevelItemCount(), 0);
    // The container stays chosen after the rebuild; a second delete finds nothing more.
    EXPECT_EQ(g_selectedContainer, u"{pair-B}");
    ExpectNoBox([&] { RunCommand(CCertificates::kDeleteCommand); });
}

TEST_F(CertificatesPageTest, DeleteWithNothingSelectedShows56) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    LogIn();
    ExpectMessage(ExpectBox([&] { RunCommand(CCertificates::kDeleteCommand); }), Page(), pagetest::Text(56),
                  Icon::Information);
    EXPECT_EQ(Count(CKO_CERTIFICATE), 1u);
}

// ---- Key generation and certificate request ----

// Types into a field with key events, one character at a time, as PageTest::Type does for pages.
void TypeInto(QLineEdit* field, const QString& text) {
    field->setText(QString());
    field->setFocus();
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
        QApplication::sendEvent(field, &release);
    }
}

// A name as the dialog names it in a refusal: its label without a colon.
QString LabelName(const CKeyRequestDialog& dialog, SubjectField field) {
    QString name = dialog.SubjectLabel(field)->text();
    while (name.endsWith(u':')) {
        name.chop(1);
    }
    return name;
}

class KeyRequestDialogTest : public pagetest::PageTest {
protected:
    CKeyRequestDialog dialog{Area()};
};

TEST_F(KeyRequestDialogTest, StartsWithItsDefaultsAndTexts) {
    EXPECT_EQ(dialog.windowTitle(), pagetest::Text(401));
    const struct {
        SubjectField field;
        int key;
    } labels[] = {{SubjectField::CommonName, 402},
                  {SubjectField::Organization, 403},
                  {SubjectField::OrganizationalUnit, 404},
                  {SubjectField::Locality, 405},
                  {SubjectField::State, 406},
                  {SubjectField::Country, 407},
                  {SubjectField::Email, 408},
                  {SubjectField::Id, 410}};
    for (const auto& label : labels) {
        EXPECT_EQ(dialog.SubjectLabel(label.field)->text(), pagetest::Text(label.key));
    }
    EXPECT_EQ(dialog.SubjectEdit(SubjectField::Country)->text(), "VN");
    EXPECT_FALSE(dialog.SubjectEdit(SubjectField::Id)->isEnabled()) << "no identity number without its kind";
    EXPECT_EQ(dialog.IdKindBox()->count(), 4);
    EXPECT_EQ(dialog.KeySizeBox()->count(), 3);
    EXPECT_EQ(dialog.OkButton()->text(), pagetest::Text(430));

    const KeyRequest request = dialog.Request();
    EXPECT_EQ(request.bits, 2048u);
    EXPECT_EQ(request.usage, KeyUsageChoice::Signature);
    EXPECT_EQ(request.format, RequestFormat::Pem);
    EXPECT_EQ(request.subject.country, "VN");
    EXPECT_EQ(request.subject.idKind, SubjectIdKind::None);
    EXPECT_TRUE(request.path.empty());

    // The choices reach the request; a number typed for a kind taken back again does not.
    dialog.KeySizeBox()->setCurrentIndex(2);
    dialog.UsageBox()->setCurrentIndex(1);
    dialog.FormatBox()->setCurrentIndex(1);
    dialog.IdKindBox()->setCurrentIndex(3);
    EXPECT_TRUE(dialog.SubjectEdit(SubjectField::Id)->isEnabled());
    TypeInto(dialog.SubjectEdit(SubjectField::Id), "001203004567");
    EXPECT_EQ(dialog.Request().subject.idKind, SubjectIdKind::CitizenId);
    EXPECT_EQ(dialog.Request().subject.idValue, "001203004567");
    dialog.IdKindBox()->setCurrentIndex(0);
    const KeyRequest changed = dialog.Request();
    EXPECT_EQ(changed.bits, 4096u);
    EXPECT_EQ(changed.usage, KeyUsageChoice::SignatureAndExchange);
    EXPECT_EQ(changed.format, RequestFormat::Der);
    EXPECT_TRUE(changed.subject.idValue.empty());
}

struct RefusalRow {
    const char* name;
    SubjectField field; // None: the path
    QString value;
};

void PrintTo(const RefusalRow& row, std::ostream* os) {
    *os << row.name;
}

class KeyRequestRefusalTest : public KeyRequestDialogTest,
                              public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(KeyRequestRefusalTest, RefusesOkNamingTheField) {
    const RefusalRow& row = GetParam();
    TypeInto(dialog.SubjectEdit(SubjectField::CommonName), "Ixa Test");
    TypeInto(dialog.PathEdit(), "/tmp/request.csr");
    QLineEdit* edit = row.field == SubjectField::None ? dialog.PathEdit() : dialog.SubjectEdit(row.field);
    TypeInto(edit, row.value);
    dialog.SubjectEdit(SubjectField::Organization)->setFocus();

    CKeyRequestDialog::SetModalHookForTests([&](CKeyRequestDialog& d) {
        const QString text = row.field == SubjectField::None
                                 ? pagetest::Text(428)
                                 : pagetest::Text(427).arg(LabelName(d, row.field));
        ExpectMessage(ExpectBox([&] { QTest::mouseClick(d.OkButton(), Qt::LeftButton); }), &d, text,
                      Icon::Warning);
        EXPECT_TRUE(d.isVisible()) << "the dialog stays open";
        EXPECT_EQ(d.focusWidget(), edit) << "the refused field takes the focus";
    });
    EXPECT_EQ(dialog.DoModal(), QDialog::Rejected);
}

const RefusalRow kRefusalRows[] = {
    {"EmptyCommonName", SubjectField::CommonName, ""},
    {"ThreeLetterCountry", SubjectField::Country, "VNM"},
    {"EmailWithoutAt", SubjectField::Email, "an.nguyen.example.vn"},
    {"EmptyPath", SubjectField::None, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, KeyRequestRefusalTest, ::testing::ValuesIn(kRefusalRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyRequestDialogTest, KeepsVietnameseTextAsTyped) {
    // Precomposed letters, and the same name in decomposed form as some input methods send it.
    const QString composed = QStringLiteral(u"Nguyễn Thị Ánh Hồng");
    const QString decomposed = composed.normalized(QString::NormalizationForm_D);
    ASSERT_NE(composed, decomposed);
    for (const QString& name : {composed, decomposed}) {
        TypeInto(dialog.SubjectEdit(SubjectField::CommonName), name);
        TypeInto(dialog.SubjectEdit(SubjectField::Locality), QStringLiteral(u"Quận Hoàn Kiếm"));
        TypeInto(dialog.PathEdit(), QStringLiteral(u"/tmp/yêu cầu.csr"));
        CKeyRequestDialog::SetModalHookForTests(
            [](CKeyRequestDialog& d) { QTest::mouseClick(d.OkButton(), Qt::LeftButton); });
        ASSERT_EQ(dialog.DoModal(), QDialog::Accepted);
        const KeyRequest request = dialog.Request();
        EXPECT_EQ(request.subject.commonName, name.toStdString());
        EXPECT_EQ(request.subject.locality, "Quận Hoàn Kiếm");
        EXPECT_EQ(request.path, "/tmp/yêu cầu.csr");
    }
}

TEST_F(KeyRequestDialogTest, AsksBeforeReplacingAFileTheSaveDialogDidNotAskAbout) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString existing = folder.filePath("an.csr");
    QFile file(existing);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    TypeInto(dialog.SubjectEdit(SubjectField::CommonName), "Ixa Test");
    TypeInto(dialog.PathEdit(), existing);

    int runs = 0;
    CKeyRequestDialog::SetModalHookForTests([&](CKeyRequestDialog& d) {
        ++runs;
        MessageBox::QueueAnswer(MessageBox::Answer::No);
        QTest::mouseClick(d.OkButton(), Qt::LeftButton);
        const auto boxes = MessageBox::TakeShown();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, pagetest::Text(432).arg(existing));
        EXPECT_EQ(boxes[0].buttons, MessageBox::Buttons::YesNo);
        EXPECT_TRUE(d.isVisible()) << "No keeps the dialog open";
        EXPECT_EQ(d.focusWidget(), d.PathEdit());
        MessageBox::QueueAnswer(MessageBox::Answer::Yes);
        QTest::mouseClick(d.OkButton(), Qt::LeftButton);
    });
    EXPECT_EQ(dialog.DoModal(), QDialog::Accepted);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(MessageBox::TakeShown().size(), 1u) << "the question, answered Yes";

    // The very name the save dialog returned was asked about there.
    FileDialog::QueueFileName(existing);
    QTest::mouseClick(dialog.BrowseButton(), Qt::LeftButton);
    CKeyRequestDialog::SetModalHookForTests(
        [](CKeyRequestDialog& d) { QTest::mouseClick(d.OkButton(), Qt::LeftButton); });
    EXPECT_EQ(dialog.DoModal(), QDialog::Accepted);
    EXPECT_TRUE(MessageBox::TakeShown().empty());
}

TEST_F(KeyRequestDialogTest, BrowseOffersTheChosenFormatFirstAndTakesTheFilterPicked) {
    FileDialog::QueueFileName("/tmp/an", CKeyRequestDialog::DerFilter());
    QTest::mouseClick(dialog.BrowseButton(), Qt::LeftButton);
    FileDialog::QueueFileName({}); // cancelled: the path stays
    QTest::mouseClick(dialog.BrowseButton(), Qt::LeftButton);

    const auto shown = FileDialog::TakeShown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[0].save);
    EXPECT_EQ(shown[0].caption, pagetest::Text(424));
    EXPECT_EQ(shown[0].filter, CKeyRequestDialog::PemFilter() + ";;" + CKeyRequestDialog::DerFilter());
    EXPECT_EQ(shown[1].filter, CKeyRequestDialog::DerFilter() + ";;" + CKeyRequestDialog::PemFilter());
    EXPECT_EQ(shown[1].directory, "/tmp/an.der") << "the dialog starts at the path given";
    EXPECT_EQ(dialog.PathEdit()->text(), "/tmp/an.der");
    EXPECT_EQ(dialog.Request().format, RequestFormat::Der);

    // Choosing the format again renames a file named after the other one, and nothing else.
    dialog.FormatBox()->setCurrentIndex(0);
    EXPECT_EQ(dialog.PathEdit()->text(), "/tmp/an.csr");
    TypeInto(dialog.PathEdit(), "/tmp/an.req");
    dialog.FormatBox()->setCurrentIndex(1);
    EXPECT_EQ(dialog.PathEdit()->text(), "/tmp/an.req");
}

// Holds the worker inside C_GenerateKeyPair for a moment, so the page can be seen while it waits.
std::atomic<int> g_keyPairDelayMs{0};
std::atomic<int> g_keyPairsLeft{0};
void DelayKeyPair(const char* entry) {
    if (std::strcmp(entry, "C_GenerateKeyPair") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_keyPairDelayMs.load()));
    }
}
void CountKeyPairsLeft(const char* entry) {
    if (std::strcmp(entry, "C_GenerateKeyPair") == 0) {
        ++g_keyPairsLeft;
    }
}

class KeyRequestCommandTest : public CertificatesPageTest {
protected:
    void TearDown() override {
        wrap.setHooks(nullptr, nullptr);
        CertificatesPageTest::TearDown();
    }
    // The dialog answered with this CN and file, then OK.
    void AnswerDialog(const QString& commonName, const std::string& path, RequestFormat format) {
        CKeyRequestDialog::SetModalHookForTests([=](CKeyRequestDialog& d) {
            TypeInto(d.SubjectEdit(SubjectField::CommonName), commonName);
            TypeInto(d.SubjectEdit(SubjectField::Organization), QStringLiteral(u"Công ty Ixa"));
            d.FormatBox()->setCurrentIndex(d.FormatBox()->findData(static_cast<int>(format)));
            TypeInto(d.PathEdit(), QString::fromStdString(path));
            QTest::mouseClick(d.OkButton(), Qt::LeftButton);
        });
    }
    // Starts the command; the worker is running when it returns.
    void Start() {
        RunCommand(CCertificates::kKeyRequestCommand);
        ASSERT_TRUE(Page()->KeyRequestRunning());
    }
    // Waits for the outcome and returns the boxes shown (each answered with OK).
    std::vector<MessageBox::Shown> WaitForOutcome() {
        MessageBox::QueueAnswer(Answer::Ok);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !Page()->KeyRequestRunning(); }, 180000));
        Tree()->expandAll();
        return MessageBox::TakeShown();
    }
    // The container item of the group named `name`.
    QString ContainerOf(const QString& name) {
        QTreeWidgetItem* group = Find(name);
        return group != nullptr && group->childCount() > 0 ? group->child(0)->text(0) : QString();
    }
};

TEST_F(KeyRequestCommandTest, MakesAKeyOnTheTokenAndWritesARequestItsKeySigned) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    LogIn();
    const QString commonName = QStringLiteral(u"Nguyễn Văn An");
    const std::string path = env.directory() + "/an.csr";
    AnswerDialog(commonName, path, RequestFormat::Pem);
    wrap.setHooks(&DelayKeyPair, nullptr);
    g_keyPairDelayMs = 300;
    Start();

    // While the worker runs: a busy indicator that no key closes, and a page still answering events.
    auto* busy = Page()->findChild<QProgressDialog*>();
    ASSERT_NE(busy, nullptr);
    EXPECT_TRUE(busy->isVisible());
    EXPECT_TRUE(busy->isModal());
    EXPECT_EQ(busy->minimum(), 0);
    EXPECT_EQ(busy->maximum(), 0);
    EXPECT_EQ(busy->labelText(), pagetest::Text(429));
    QTest::keyClick(busy, Qt::Key_Escape);
    busy->close();
    EXPECT_TRUE(busy->isVisible());
    RunCommand(CCertificates::kKeyRequestCommand); // a second run is not started meanwhile

    const auto boxes = WaitForOutcome();
    ASSERT_EQ(boxes.size(), 1u);
    ExpectMessage(boxes[0], Page(), pagetest::Text(390).replace("%s", QString::fromStdString(path)),
                  Icon::Information);
    EXPECT_EQ(Page()->findChild<QProgressDialog*>(), nullptr);

    std::string out;
    EXPECT_EQ(
        testpki::Run("openssl req -in '" + path + "' -noout -verify -subject -nameopt utf8,sep_comma_plus",
                     &out),
        0)
        << out;
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    EXPECT_NE(out.find("CN=Nguyễn Văn An"), std::string::npos) << out;
    EXPECT_NE(out.find("O=Công ty Ixa"), std::string::npos) << out;

    const QString container = ContainerOf(commonName);
    EXPECT_TRUE(QRegularExpression("^\\{[0-9A-F-]{36}\\}$").match(container).hasMatch())
        << container.toStdString();
    EXPECT_EQ(Outline(*Tree()), Concat({Group("Alpha", true, "{pair-A}", {13, 14, 15}),
                                        Group(commonName, false, container, {14, 15})}));
}

TEST_F(KeyRequestCommandTest, TheCasAnswerInstallsOntoTheNewKey) {
    CreateToken();
    LogIn();
    const QString commonName = QStringLiteral(u"Trần Thị Bình");
    const std::string dir = env.directory();
    const std::string request = dir + "/binh.der";
    AnswerDialog(commonName, request, RequestFormat::Der);
    Start();
    ASSERT_EQ(WaitForOutcome().size(), 1u);
    const QString container = ContainerOf(commonName);
    ASSERT_FALSE(container.isEmpty());

    // A CA of the test's own, made and run with the openssl command, answers the DER request.
    std::string out;
    ASSERT_EQ(
        testpki::Run("(cd '" + dir +
                         "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem"
                         " -subj '/CN=Ixa Test CA' -days 30 && openssl x509 -req -inform DER -in binh.der"
                         " -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -outform DER -out binh.cer)",
                     &out),
        0)
        << out;

    FileDialog::QueueFileName(QString::fromStdString(dir + "/binh.cer"));
    MessageBox::QueueAnswer(Answer::Yes);
    MessageBox::QueueAnswer(Answer::Ok);
    RunCommand(CCertificates::kInstallCommand);
    const auto boxes = MessageBox::TakeShown();
    ASSERT_EQ(boxes.size(), 2u);
    ExpectMessage(boxes[1], Page(), pagetest::Text(58), Icon::Information);
    Tree()->expandAll();
    EXPECT_EQ(Outline(*Tree()), Group(commonName, true, container, {13, 14, 15}));
}

struct KeyFailureRow {
    const char* name;
    const char* entry;
    CK_RV rv;
    int messageKey;
};

void PrintTo(const KeyFailureRow& row, std::ostream* os) {
    *os << row.name;
}

class KeyRequestFailureTest : public KeyRequestCommandTest,
                              public ::testing::WithParamInterface<KeyFailureRow> {};

TEST_P(KeyRequestFailureTest, SaysSoAndLeavesNoHalfMadeContainer) {
    const KeyFailureRow& row = GetParam();
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    LogIn();
    const std::string path = env.directory() + "/refused.csr";
    AnswerDialog("Refused", path, RequestFormat::Pem);
    wrap.fail(row.entry, 1, row.rv);
    Start();

    const auto boxes = WaitForOutcome();
    ASSERT_EQ(boxes.size(), 1u);
    ExpectMessage(boxes[0], Page(), pagetest::Text(row.messageKey), Icon::Error);
    EXPECT_EQ(Outline(*Tree()), Group("Alpha", true, "{pair-A}", {13, 14, 15}));
    EXPECT_EQ(Count(CKO_PRIVATE_KEY), 1u);
    EXPECT_EQ(Count(CKO_PUBLIC_KEY), 1u);
    EXPECT_FALSE(std::filesystem::exists(path));
}

const KeyFailureRow kKeyFailureRows[] = {
    {"TokenGoneWhileTheKeyIsMade", "C_GenerateKeyPair", CKR_DEVICE_REMOVED, 396},
    {"SigningRefused", "C_Sign", CKR_DEVICE_ERROR, 395},
};

INSTANTIATE_TEST_SUITE_P(Table, KeyRequestFailureTest, ::testing::ValuesIn(kKeyFailureRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyRequestCommandTest, ThePageMayGoWhileTheWorkerRuns) {
    CreateToken();
    LogIn();
    AnswerDialog("Gone", env.directory() + "/gone.csr", RequestFormat::Pem);
    g_keyPairsLeft = 0;
    wrap.setHooks(&DelayKeyPair, &CountKeyPairsLeft);
    g_keyPairDelayMs = 300;
    Start();
    // The page waits for its worker; the worker's end, posted to the page, must then find nothing.
    ExpectNoBox([&] {
        DestroyPage();
        EXPECT_EQ(g_keyPairsLeft.load(), 1) << "the page went before its worker had ended";
        // A worker left running would reach the page's freed job now: give it the time to.
        EXPECT_TRUE(QTest::qWaitFor([] { return g_keyPairsLeft.load() == 1; }, 5000));
        QTest::qWait(100);
        QCoreApplication::sendPostedEvents();
    });
}

} // namespace
