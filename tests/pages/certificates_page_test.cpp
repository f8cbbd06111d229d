// The certificates page (CCertificates), its context-menu commands and the PFX password dialog
// (CCPasswordPFX), worked through their controls against the software token. The key request dialog and
// its command have their suite in key_request_dialog_test.cpp.
#include "admin/containers.h"
#include "tests/pages/certificates_fixture.h"
#include "tests/support/shell_text.h"
#include "token/certificates.h"
#include "widgets/file_dialog.h"

#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTreeWidgetItem>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>

namespace {

using certtest::CertificatesPageTest;
using certtest::Concat;
using certtest::Group;
using certtest::HeldWorkers;
using certtest::kAcceptButton;
using certtest::kCertLeaf;
using certtest::kPinField;
using certtest::kPrivateLeaf;
using certtest::kPublicLeaf;
using certtest::Outline;
using pagetest::kUserPin;
using testsupport::Quote;
using Icon = MessageBox::Icon;
using Answer = MessageBox::Answer;

// These ids find controls on the page through Control(id) and ControlAs<T>(id), together with
// kPinField and kAcceptButton from the fixture. They must match the numbers the page registers its
// controls under, because a test reaches a control by number and not by a member name.
constexpr int kClearButton = 124;
constexpr int kViewButton = 131;
constexpr int kExitButton = 133;
constexpr int kPinLabel = 129;
constexpr int kTreeId = 134;
// This id belongs to the password dialog and not to the page, so it is passed with the dialog as
// first argument to Type, PressKey and Field.
constexpr int kPasswordField = 1075;

// Starts from the usual token settings and raises both memories to 1024 * 1024 = 1048576. Tests
// that put many objects on one token, such as the thirty certificates of the tree table, use it so
// that the space does not run out before the check.
softtoken::NewTokenSettings RoomySpec() {
    softtoken::NewTokenSettings tokenSettings = pagetest::NewToken();
    tokenSettings.publicMemory = tokenSettings.privateMemory = 1024 * 1024;
    return tokenSettings;
}

// ---- The views and the login ----

TEST_F(CertificatesPageTest, StartsInTheLoginViewWithItsTexts) {
    // No token is created before the page is opened, so the login view and its texts have to come
    // up without one.
    CCertificates* page = Page();
    EXPECT_EQ(page->m_loggedIn, 0);
    EXPECT_EQ(page->ControlAs<QGroupBox>(1048)->title(), pagetest::Text(LangKey::kLoginTitle));
    EXPECT_EQ(page->ControlAs<QLabel>(127)->text(), pagetest::Text(LangKey::kLoginTitle));
    // Label 127 carries the same text as the title of group box 1048 but stays hidden. Both texts
    // change again at login, so a change to one has to be made to the other.
    EXPECT_TRUE(page->Control(127)->isHidden());
    EXPECT_EQ(page->ControlAs<QLabel>(kPinLabel)->text(), pagetest::Text(LangKey::kPin));
    EXPECT_EQ(page->ControlAs<QPushButton>(kAcceptButton)->text(), pagetest::Text(LangKey::kLoginButton));
    EXPECT_EQ(page->ControlAs<QPushButton>(kClearButton)->text(), pagetest::Text(LangKey::kCancelButton));
    EXPECT_EQ(page->ControlAs<QPushButton>(kViewButton)->text(), pagetest::Text(LangKey::kViewButton));
    EXPECT_EQ(page->ControlAs<QPushButton>(kExitButton)->text(), pagetest::Text(LangKey::kLogoutButton));
    EXPECT_EQ(Field(page, kPinField)->echoMode(), QLineEdit::Password);
    // isVisible() is true only when the parents are shown too, so this loop also proves that the
    // page itself is on the screen. The four login controls must be usable at once, with no token
    // present.
    for (int id : {kPinField, kAcceptButton, kClearButton, kPinLabel}) {
        EXPECT_TRUE(page->Control(id)->isVisible() && page->Control(id)->isEnabled()) << id;
    }
    // The controls of the logged-in view must be both hidden and disabled. The login swaps the two
    // sets, and the next test checks the same ids the other way round.
    for (int id : {kViewButton, kExitButton, kTreeId}) {
        EXPECT_TRUE(page->Control(id)->isHidden() && !page->Control(id)->isEnabled()) << id;
    }
}

TEST_F(CertificatesPageTest, LogsInShowsTheTreeAndLogsOutAgain) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    CCertificates* page = Page();
    // The PIN is typed first and Return then goes to the same field, so the login runs without the
    // button being touched.
    Type(page, kPinField, kUserPin);
    ExpectNoBox([&] { PressKey(page, kPinField, Qt::Key_Return); }); // Enter logs in like the button

    EXPECT_EQ(page->m_loggedIn, 1);
    // The accepted PIN stays in g_loginPin for later commands while the input field is emptied.
    // The size is passed along, so the conversion does not depend on a terminating null.
    EXPECT_EQ(QString::fromUtf16(g_loginPin.view().data(), g_loginPin.size()), kUserPin);
    EXPECT_TRUE(FieldText(page, kPinField).isEmpty());
    EXPECT_EQ(page->ControlAs<QGroupBox>(1048)->title(), pagetest::Text(LangKey::kCertificateListTitle));
    EXPECT_EQ(page->ControlAs<QLabel>(127)->text(), pagetest::Text(LangKey::kCertificateListTitle));
    for (int id : {kPinField, kAcceptButton, kClearButton, kPinLabel}) {
        EXPECT_TRUE(page->Control(id)->isHidden() && !page->Control(id)->isEnabled()) << id;
    }
    EXPECT_TRUE(page->Control(kTreeId)->isVisible() && page->Control(kTreeId)->isEnabled());
    EXPECT_TRUE(page->Control(kExitButton)->isVisible() && page->Control(kExitButton)->isEnabled());
    // The view button is shown after the login but stays disabled until a certificate leaf is
    // selected, and a fresh tree has nothing selected.
    EXPECT_TRUE(page->Control(kViewButton)->isVisible());
    EXPECT_FALSE(page->Control(kViewButton)->isEnabled());
    EXPECT_EQ(Tree()->topLevelItemCount(), 1);
    // The token itself must report a read/write session with the user logged in, so a page that
    // merely switched its view would fail here.
    EXPECT_EQ(SessionState(), CKS_RW_USER_FUNCTIONS);

    // Enter in the logged-in view asks the token for nothing.
    EXPECT_EQ(page->focusWidget(), Tree()) << "the tree takes the focus from the hidden PIN field";
    // Clearing the log first drops the calls of the login, so whatever is in it afterwards was
    // caused by the Return key alone.
    wrap.clearLog();
    ExpectNoBox([&] { QTest::keyClick(Tree(), Qt::Key_Return); });
    EXPECT_TRUE(wrap.callLog().empty()) << testing::PrintToString(wrap.callLog());

    // Logging out has to undo each part of the login: the flag, the tree items, the titles, the
    // visible controls and the state on the token.
    ExpectNoBox([&] { Click(page, kExitButton); });
    EXPECT_EQ(page->m_loggedIn, 0);
    EXPECT_EQ(Tree()->topLevelItemCount(), 0);
    EXPECT_EQ(page->ControlAs<QGroupBox>(1048)->title(), pagetest::Text(LangKey::kLoginTitle));
    EXPECT_TRUE(page->Control(kPinField)->isVisible());
    EXPECT_TRUE(page->Control(kTreeId)->isHidden());
    // The logout drops the state back to a public read/write session. The session stays usable for
    // the next login.
    EXPECT_EQ(SessionState(), CKS_RW_PUBLIC_SESSION);
}

TEST_F(CertificatesPageTest, ClearEmptiesThePinAndResetKeepsTheLogin) {
    CreateToken();
    Type(Page(), kPinField, "1234");
    ExpectNoBox([&] { Click(Page(), kClearButton); });
    EXPECT_TRUE(FieldText(Page(), kPinField).isEmpty());

    LogIn();
    // ResetToLoginView changes the view and nothing else: m_loggedIn stays 1 and the token still
    // counts the user as logged in. Code that wants a real logout cannot rely on this call alone.
    Page()->ResetToLoginView();
    EXPECT_EQ(Page()->m_loggedIn, 1);
    EXPECT_EQ(Tree()->topLevelItemCount(), 0); // nothing on this token, but the tree was not touched
    EXPECT_TRUE(Page()->Control(kPinField)->isVisible());
    EXPECT_TRUE(Page()->Control(kTreeId)->isHidden());
    EXPECT_EQ(SessionState(), CKS_RW_USER_FUNCTIONS) << "the reset does not log out";
}

// One refused login: the token to create, what goes wrong, the PIN typed and what the page must
// show afterwards. The test applies the fields in a fixed order, so a new row needs no code of its
// own.
struct LoginRow {
    const char* name;
    softtoken::NewTokenSettings tokenSettings;
    // When false, the token is still created but unplugged again before the PIN is typed.
    bool plugged;
    // A callable that arms failures on the wrapped token functions. The test calls it just before
    // the click.
    pagetest::Faults faults;
    QString pin;
    // The text is looked up when the test calls this function and not when the table is built,
    // which happens before the tests run.
    std::function<QString()> message; // empty: no box
    Icon icon;
    // Whether the refusal clears the PIN field. In the table this holds only for a wrong PIN whose
    // remaining tries could be read; the other refusals leave the typed text in place for
    // correction.
    bool emptied;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of LoginRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const LoginRow& row, std::ostream* os) {
    *os << row.name;
}

// Sets how many wrong user PINs the token accepts. With 1, the first wrong PIN already locks it,
// which is how the table gets to the locked message in a single click.
softtoken::NewTokenSettings WithUserTries(unsigned tries) {
    softtoken::NewTokenSettings tokenSettings = pagetest::NewToken();
    tokenSettings.userMaxTries = tries;
    return tokenSettings;
}

// Joins the page fixture with a table row, which the test body reads through GetParam().
class CertificatesLoginTest : public CertificatesPageTest, public ::testing::WithParamInterface<LoginRow> {};

// Runs one row: create the token, unplug it if asked, type the PIN, arm the faults, click, then
// compare. Whatever the reason for the refusal, the page must end in the login view with no PIN
// remembered.
TEST_P(CertificatesLoginTest, RefusesWithItsMessageAndStaysInTheLoginView) {
    const LoginRow& row = GetParam();
    CreateToken(row.tokenSettings);
    if (!row.plugged) {
        Unplug();
    }
    Type(Page(), kPinField, row.pin);
    // The faults are armed after the token is set up and the PIN is typed, so a FailOnce is not
    // used up by the preparation and hits a call made by the login.
    row.faults(wrap);

    // A row built with nullptr has an empty function, which tests false here and means that no box
    // may appear.
    if (row.message) {
        ExpectMessage(ExpectBox([&] { Click(Page(), kAcceptButton); }), Page(), row.message(), row.icon);
    } else {
        ExpectNoBox([&] { Click(Page(), kAcceptButton); });
    }
    // An empty QString stands for the cleared field. Otherwise the field must still hold exactly
    // the PIN of the row.
    EXPECT_EQ(FieldText(Page(), kPinField), row.emptied ? QString() : row.pin);
    EXPECT_EQ(Page()->m_loggedIn, 0);
    EXPECT_TRUE(Page()->Control(kPinField)->isVisible());
    // A refused PIN must not be left in g_loginPin, where later commands would take it for the PIN
    // of a valid login.
    EXPECT_TRUE(g_loginPin.empty());
}

// The first three rows break different steps and must give the same message. The length rows sit
// just outside the limits 4 to 8: "246" has 3 digits and "123456789" has 9. One wrong PIN on the
// usual token leaves 2 tries. When the counters cannot be read, the page shows no box and leaves
// the field alone.
const LoginRow kLoginRows[] = {
    {"NoToken", pagetest::NewToken(), false, pagetest::NoFaults(), kUserPin,
     [] { return pagetest::Text(LangKey::kNoToken); }, Icon::Error, false},
    {"NoSession", pagetest::NewToken(), true, pagetest::FailOnce("C_OpenSession", CKR_DEVICE_ERROR), kUserPin,
     [] { return pagetest::Text(LangKey::kNoToken); }, Icon::Error, false},
    {"NoTokenInfo", pagetest::NewToken(), true, pagetest::FailOnce("C_GetTokenInfo", CKR_DEVICE_ERROR),
     kUserPin, [] { return pagetest::Text(LangKey::kNoToken); }, Icon::Error, false},
    {"PinOneShort", pagetest::WithLimits(4, 8), true, pagetest::NoFaults(), "246",
     [] { return pagetest::LengthText(4, 8); }, Icon::Warning, false},
    {"PinOneLong", pagetest::WithLimits(4, 8), true, pagetest::NoFaults(), "123456789",
     [] { return pagetest::LengthText(4, 8); }, Icon::Warning, false},
    {"WrongPinTwoLeft", pagetest::NewToken(), true, pagetest::NoFaults(), "999999",
     [] { return pagetest::Text(LangKey::kWrongPinTriesLeft, 2); }, Icon::Error, true},
    {"WrongPinLastTry", WithUserTries(1), true, pagetest::NoFaults(), "999999",
     [] { return pagetest::Text(LangKey::kPinLocked); }, Icon::Information, true},
    {"WrongPinCountersUnreadable", pagetest::NewToken(), true,
     pagetest::FailOnce("E_GetPinCounters", CKR_DEVICE_ERROR), "999999", nullptr, Icon::None, false},
    {"VietnameseLetter", pagetest::NewToken(), true, pagetest::NoFaults(), QStringLiteral(u"mậtkhẩu"),
     [] { return pagetest::Text(LangKey::kPinCharacters); }, Icon::Warning, false},
};

// The row's name becomes the end of the test's name, so it must be unique within the table and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, CertificatesLoginTest, ::testing::ValuesIn(kLoginRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The tree ----

class CertificatesTreeTest;

// One tree layout: put fills the token and outline gives the text form the tree must have. The
// fixture is declared ahead of this struct because each of the two types refers to the other.
struct TreeRow {
    const char* name;
    // Gets the running test, since the Put helpers are members of the fixture and write to that
    // test's token.
    std::function<void(CertificatesTreeTest&)> put;
    // Called after the login, so texts that depend on the language are looked up while the test
    // runs.
    std::function<QStringList()> outline;
};

void PrintTo(const TreeRow& row, std::ostream* os) {
    *os << row.name;
}

// The using declarations make the inherited Put helpers public. The lambdas in the table are not
// members of the class and could not call them otherwise.
class CertificatesTreeTest : public CertificatesPageTest, public ::testing::WithParamInterface<TreeRow> {
public:
    using CertificatesPageTest::PutCertificate;
    using CertificatesPageTest::PutCertificateWithSubject;
    using CertificatesPageTest::PutKeys;
    using CertificatesPageTest::PutPair;
    using CertificatesPageTest::PutUndecodable;
};

// The objects are put on the token before LogIn, because the login builds the tree from what it
// finds there. The rows then differ in nothing but put and outline.
TEST_P(CertificatesTreeTest, GroupsTheContainers) {
    CreateToken(RoomySpec());
    GetParam().put(*this);
    LogIn();
    EXPECT_EQ(Outline(*Tree()), GetParam().outline());
}

// Each expected group gives its name, whether it has a certificate, its container and its leaves.
// A last argument of false marks a group that shows the warning; left out, the group must look
// whole.
const TreeRow kTreeRows[] = {
    {"CertificateWithBothKeys", [](CertificatesTreeTest& t) { t.PutPair("{pair-A}", "Alpha"); },
     [] {
         return Group("Alpha", true, "{pair-A}", {kCertLeaf, kPrivateLeaf, kPublicLeaf});
     }},
    {"KeysWithoutCertificate",
     [](CertificatesTreeTest& t) {
         // The two flags choose the private and the public key. The halves are written separately
         // with different labels, so the outline shows which label wins.
         t.PutKeys("{keys-B}", "Private label", true, false);
         t.PutKeys("{keys-B}", "Public label", false, true);
     },
     // Named after the public key; the private key makes no group of its own.
     [] {
         return Group("Public label", false, "{keys-B}", {kPrivateLeaf, kPublicLeaf});
     }},
    {"PrivateKeyAlone", [](CertificatesTreeTest& t) { t.PutKeys("{lone-C}", "Lonely", true, false); },
     // A private key without its public key is marked.
     [] { return Group("Lonely", false, "{lone-C}", {kPrivateLeaf}, false); }},
    {"TwoCertificatesInOneContainer",
     [](CertificatesTreeTest& t) {
         // The second certificate goes into the container that already holds a certificate and its
         // keys. Both groups must then list the same two keys, so each key appears twice in the
         // tree though the token holds it once.
         t.PutPair("{shared}", "Old");
         t.PutCertificate("{shared}", "Renewed");
     },
     [] {
         // Two certificates for one key: both groups are marked.
         return Concat({Group("Old", true, "{shared}", {kCertLeaf, kPrivateLeaf, kPublicLeaf}, false),
                        Group("Renewed", true, "{shared}", {kCertLeaf, kPrivateLeaf, kPublicLeaf}, false)});
     }},
    {"GroupsInSlotOrder",
     [](CertificatesTreeTest& t) {
         // The objects are put in another order than the one expected, keys before certificate, so
         // a tree that merely followed the order of creation would fail.
         t.PutKeys("{keys-1}", "Keys one", true, true);
         t.PutCertificate("{cert-2}", "Cert two");
         t.PutKeys("{priv-3}", "Private three", true, false);
     },
     // Slot 0 holds the certificate and both keys of their columns: within a slot the certificate's group
     // comes first, then the public key's, then the private key's. A certificate without its key and a
     // private key without its public key are marked.
     [] {
         return Concat({Group("Cert two", true, "{cert-2}", {kCertLeaf}, false),
                        Group("Keys one", false, "{keys-1}", {kPrivateLeaf, kPublicLeaf}),
                        Group("Private three", false, "{priv-3}", {kPrivateLeaf}, false)});
     }},
    {"ThirtyCertificates",
     [](CertificatesTreeTest& t) {
         // Numbers 100 to 129 all have three digits, so sorting by name and order of creation give
         // the same sequence, and a lost or repeated group shows up in the comparison.
         for (int i = 0; i < 30; ++i) {
             t.PutCertificate("{cert-" + std::to_string(100 + i) + "}", "Cert " + std::to_string(100 + i));
         }
     },
     [] {
         QStringList all;
         for (int i = 0; i < 30; ++i) {
             all << Group(QStringLiteral("Cert %1").arg(100 + i), true,
                          QStringLiteral("{cert-%1}").arg(100 + i), {kCertLeaf}, false);
         }
         return all;
     }},
    // A group without a name of its own is named by its container, as ixa-admin list names it.
    {"CertificateWithoutCommonName",
     [](CertificatesTreeTest& t) {
         // The subject has an organization and a country but no common name. The group must then
         // take the container's name, and not the label "No CN key" of its keys.
         t.PutCertificateWithSubject("{0AECF5DA-no-cn}", {{"O", "Test"}, {"C", "VN"}});
         t.PutKeys("{0AECF5DA-no-cn}", "No CN key", true, true);
     },
     [] {
         return Group("{0AECF5DA-no-cn}", true, "{0AECF5DA-no-cn}", {kCertLeaf, kPrivateLeaf, kPublicLeaf});
     }},
    {"KeysWithoutLabel",
     [](CertificatesTreeTest& t) {
         // An empty label counts as no name, both for a group named by its public key and for a
         // lone private key.
         t.PutKeys("{keys-unlabelled}", "", true, true);
         t.PutKeys("{private-unlabelled}", "", true, false, 1);
     },
     [] {
         return Concat({Group("{keys-unlabelled}", false, "{keys-unlabelled}", {kPrivateLeaf, kPublicLeaf}),
                        Group("{private-unlabelled}", false, "{private-unlabelled}", {kPrivateLeaf}, false)});
     }},
    {"CertificateThatDoesNotDecode",
     [](CertificatesTreeTest& t) {
         // A certificate that cannot be decoded still counts as one: the group gets its
         // certificate leaf, takes the container's name instead of "Broken key" and is not marked
         // as faulty.
         t.PutUndecodable("{broken}");
         t.PutKeys("{broken}", "Broken key", true, true);
     },
     [] {
         return Group("{broken}", true, "{broken}", {kCertLeaf, kPrivateLeaf, kPublicLeaf});
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, CertificatesTreeTest, ::testing::ValuesIn(kTreeRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the reason and the icon that go with the marks of the tree table. One token holds a whole
// group and each kind of broken one, so their icons can be compared directly.
TEST_F(CertificatesPageTest, AGroupThatIsNotWholeShowsAWarningAndSaysWhy) {
    CreateToken(RoomySpec());
    PutPair("{pair-A}", "Alpha");
    PutKeys("{lone-C}", "Lonely", true, false, 1);
    // This container gets a public key and a certificate but no private key, so two faults apply
    // to it at once.
    PutKeys("{half-D}", "Half", false, true, 2);
    PutCertificate("{half-D}", "Half cert", 2);
    PutPair("{shared}", "Old", 3);
    PutCertificate("{shared}", "Renewed", 3);
    LogIn();
    const QTreeWidgetItem* whole = Find("Alpha");
    ASSERT_NE(whole, nullptr);
    // A whole group has no tooltip at all, so any text there means a fault.
    EXPECT_EQ(whole->toolTip(0), QString());
    // The reasons are listed in the order the tooltip gives them, one to a line. "Half cert"
    // therefore expects two lines, the lone public key first.
    const struct {
        const char* group;
        QStringList why;
    } broken[] = {
        {"Lonely", {pagetest::Text(LangKey::kFaultLonePrivateKey)}},
        {"Half cert",
         {pagetest::Text(LangKey::kFaultLonePublicKey),
          pagetest::Text(LangKey::kFaultCertificateWithoutKey)}},
        {"Old", {pagetest::Text(LangKey::kFaultDuplicateCertificate)}},
        {"Renewed", {pagetest::Text(LangKey::kFaultDuplicateCertificate)}},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.group);
        const QTreeWidgetItem* item = Find(b.group);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->toolTip(0), b.why.join('\n'));
        // Equal cache keys mean the same icon contents. A broken group must differ from the whole
        // one and, by the next line, share its icon with "Lonely", so there is one warning icon
        // whatever the fault.
        EXPECT_NE(item->icon(0).cacheKey(), whole->icon(0).cacheKey());
        EXPECT_EQ(item->icon(0).cacheKey(), Find("Lonely")->icon(0).cacheKey());
    }
}

// An expired certificate marks its group like a broken one, its text after the container's faults; the
// viewer opened from the tree says whether the token holds the certificate's private key.
TEST_F(CertificatesPageTest, AnExpiredCertificateIsMarkedAndTheViewerKnowsItsKey) {
    // The time is read once and used for the certificates and for the expected texts. A second
    // reading could fall into the next second and give another text.
    const std::time_t now = std::time(nullptr);
    constexpr std::time_t kDay = 24 * 60 * 60;
    CreateToken(RoomySpec());
    PutPair("{fresh}", "Fresh", 0);
    // Valid from 800 days ago until 40 days ago, so the certificate has clearly expired whatever
    // the time zone or the hour of the run.
    PutCertificate("{old}", "Old", 1, now - 800 * kDay, now - 40 * kDay);
    // The keys complete the container, so the expiry is the only reason left for marking the group
    // "Old".
    PutKeys("{old}", "Old key", true, true, 1);
    PutCertificate("{old-alone}", "Old alone", 2, now - 800 * kDay, now - 2 * kDay);
    LogIn();
    // Builds the expected line from the translated text by putting the end of validity in place of
    // %1. The viewer's own time format is used, so the tree and the viewer have to word the time
    // alike.
    const auto expired = [&](std::time_t since) {
        return pagetest::Text(LangKey::kStatusExpired)
            .replace(QStringLiteral("%1"), CertificateViewer::LocalTimeText(since));
    };
    // "Old alone" has both kinds of reason and fixes their order: the container's fault comes
    // first, then the expiry.
    const struct {
        const char* group;
        QStringList why;
    } kGroups[] = {
        {"Fresh", {}},
        {"Old", {expired(now - 40 * kDay)}},
        {"Old alone", {pagetest::Text(LangKey::kFaultCertificateWithoutKey), expired(now - 2 * kDay)}},
    };
    const QTreeWidgetItem* fresh = Find("Fresh");
    ASSERT_NE(fresh, nullptr);
    for (const auto& g : kGroups) {
        SCOPED_TRACE(g.group);
        const QTreeWidgetItem* item = Find(g.group);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->toolTip(0), g.why.join('\n'));
        // Both sides must agree: a group has the icon of the whole one exactly when it has no
        // reason to show.
        EXPECT_EQ(item->icon(0).cacheKey() == fresh->icon(0).cacheKey(), g.why.isEmpty());
    }

    std::vector<std::pair<QString, bool>> seen; // the status line, and whether the key line shows
    // The hook gets each viewer as it opens and copies out the two values of interest. The checks
    // wait until both viewers have been shown.
    SetCertificateViewerHookForTests([&](CertificateViewer& viewer) {
        seen.emplace_back(viewer.Status()->text(), viewer.PrivateKeyLine() != nullptr);
    });
    for (const char* group : {"Fresh", "Old alone"}) {
        // A group has its container item as first child, and the certificate is the first leaf
        // under that. The click on the leaf sets what the view button will open.
        ClickItem(Find(group)->child(0)->child(0));
        Click(Page(), kViewButton);
    }
    // The hook refers to the local vector, so it has to be removed before the test ends or a later
    // viewer would write to a variable that is gone.
    SetCertificateViewerHookForTests({});
    // The size is asserted before the entries are read, since indexing a shorter vector would be
    // undefined behaviour.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(pagetest::Text(LangKey::kStatusValid), true));
    EXPECT_EQ(seen[1], std::make_pair(expired(now - 2 * kDay), false));
}

TEST_F(CertificatesPageTest, AnUndecodableCertificateOpensTheCannotReadMessage) {
    CreateToken();
    PutUndecodable("{broken}");
    LogIn();
    ClickItem(Find(pagetest::Text(LangKey::kCertificateLeaf)));
    ExpectMessage(ExpectBox([&] { Click(Page(), kViewButton); }), Page(),
                  pagetest::Text(LangKey::kCertificateUnreadable), Icon::Error);
    // The message replaces the viewer, so no certificate may have been recorded as viewed.
    EXPECT_TRUE(viewed.empty());
}

// ---- Selection, clicks and the view ----

TEST_F(CertificatesPageTest, SelectionSetsTheContainerAndKindOfEachItem) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    LogIn();
    // Kind 10 stands for a group item as well as a container item; the leaves are 0 for the
    // certificate, 1 for the private key and 2 for the public key. The numbers are written out
    // here, so a changed constant in the page shows up as a failure.
    const struct {
        QString text;
        int kind;
        bool viewEnabled;
    } items[] = {{"Alpha", 10, false},
                 {"{pair-A}", 10, false},
                 {pagetest::Text(LangKey::kCertificateLeaf), 0, true},
                 {pagetest::Text(LangKey::kPrivateKeyLeaf), 1, false},
                 {pagetest::Text(LangKey::kPublicKeyLeaf), 2, false}};
    for (const auto& item : items) {
        SCOPED_TRACE(item.text.toStdString());
        // All five items belong to the same container, so without this reset a value left by the
        // previous item would pass for a new one.
        g_selectedContainer.clear();
        Tree()->setCurrentItem(Find(item.text));
        EXPECT_EQ(g_selectedContainer, u"{pair-A}");
        EXPECT_EQ(Page()->m_selectedKind, item.kind);
        EXPECT_EQ(Page()->Control(kViewButton)->isEnabled(), item.viewEnabled);
    }
}

// Names from the token show their control characters as escapes, in the tree and in the viewer, while
// the commands still act on the container as the token names it.
TEST_F(CertificatesPageTest, ControlCharactersInNamesShowAsEscapesAndTheContainerStillWorks) {
    CreateToken();
    // A hexadecimal escape in C++ takes in every hex digit that follows it. It ends here because
    // "-" and "[" are not hex digits; a name such as "\x1bA" would mean something else.
    PutPair("{ctl\x1b-A}", "Evil\x1b[2J\nx");
    LogIn();
    // The group name is expected in quotes with its escapes, the container without quotes. The
    // newline shows as \x0a and the x after it is the name's own last letter.
    EXPECT_EQ(Outline(*Tree()),
              Group("\"Evil\\x1b[2J\\x0ax\"", true, "{ctl\\x1b-A}", {kCertLeaf, kPrivateLeaf, kPublicLeaf}));
    QTreeWidgetItem* leaf = Find(pagetest::Text(LangKey::kCertificateLeaf));
    Tree()->setCurrentItem(Find("{ctl\\x1b-A}"));
    // The item is found by its escaped text, but the selection must hold the real control
    // character. Using the displayed text for a command would look for a container that does not
    // exist.
    EXPECT_EQ(g_selectedContainer, u"{ctl\x1b-A}");
    ClickItem(leaf);
    EXPECT_EQ(Page()->m_viewContainer, u"{ctl\x1b-A}");
    ExpectNoBox([&] { Click(Page(), kViewButton); });
    EXPECT_EQ(viewed, std::vector<QString>{"Evil\\x1b[2J\\x0ax"});
}

TEST_F(CertificatesPageTest, ClicksSetTheViewContainerAndArrowKeysDoNot) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    PutPair("{pair-B}", "Beta", 1);
    LogIn();
    // The second argument of Find picks among items with the same text, counted from 0 in tree
    // order, so 0 is Alpha's leaf and 1 is Beta's.
    QTreeWidgetItem* leafA = Find(pagetest::Text(LangKey::kCertificateLeaf), 0);
    QTreeWidgetItem* leafB = Find(pagetest::Text(LangKey::kCertificateLeaf), 1);

    ClickItem(leafA);
    EXPECT_EQ(Page()->m_viewContainer, u"{pair-A}");
    EXPECT_TRUE(Page()->Control(kViewButton)->isEnabled());

    // Down the tree to the other certificate with the keyboard: the button follows, the view container
    // stays where the click left it.
    Tree()->setFocus();
    // Each Down moves one row, so the walk passes Alpha's two key leaves and Beta's group and
    // container items before it reaches leafB. The button must be enabled again at the end of it.
    while (Tree()->currentItem() != leafB) {
        QTest::keyClick(Tree(), Qt::Key_Down);
    }
    EXPECT_TRUE(Page()->Control(kViewButton)->isEnabled());
    EXPECT_EQ(g_selectedContainer, u"{pair-B}");
    EXPECT_EQ(Page()->m_viewContainer, u"{pair-A}");
    // The button opens the certificate of the last clicked container and not of the highlighted
    // one, so Alpha is shown although the selection is on Beta.
    ExpectNoBox([&] { Click(Page(), kViewButton); });
    EXPECT_EQ(viewed, std::vector<QString>{"Alpha"});

    // A click on a container item empties it; a keyboard move back to a leaf then views nothing.
    ClickItem(Find("{pair-A}"));
    EXPECT_TRUE(Page()->m_viewContainer.empty());
    EXPECT_FALSE(Page()->Control(kViewButton)->isEnabled());
    // setCurrentItem changes the selection without a click, as the keyboard does. The button is
    // enabled by the kind of the selected item, while the view container is still empty, and that
    // leads to the message.
    Tree()->setCurrentItem(leafA);
    EXPECT_TRUE(Page()->Control(kViewButton)->isEnabled());
    ExpectMessage(ExpectBox([&] { Click(Page(), kViewButton); }), Page(),
                  pagetest::Text(LangKey::kNothingSelected), Icon::Information);

    // Clicking a group disables the button too.
    ClickItem(leafB);
    ClickItem(Find("Beta"));
    EXPECT_TRUE(Page()->m_viewContainer.empty());
    EXPECT_FALSE(Page()->Control(kViewButton)->isEnabled());
    // One view in total, the one made after the keyboard walk. The later clicks have opened
    // nothing more.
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

    // The 25 fillers and the two shared certificates make 27 leaves, so index 26 is the last of
    // them. A double click on this one leaf must open both certificates of its container, "Old"
    // first.
    DoubleClickItem(Find(pagetest::Text(LangKey::kCertificateLeaf), 26));
    EXPECT_EQ(viewed, (std::vector<QString>{"Old", "Renewed"}));

    viewed.clear();
    DoubleClickItem(Find("{shared}")); // not a certificate leaf
    EXPECT_TRUE(viewed.empty());
}

// ---- The context menu ----

TEST_F(CertificatesPageTest, ContextMenuOnlyWhenLoggedInAndInsideTheTree) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    // Answers the menu with 0, which is no command, so opening it in this test only records where
    // it opened and what it offered.
    ChooseFromMenu(0);
    RightClickInTree();
    EXPECT_TRUE(menuAt.empty()) << "not before the login";

    LogIn();
    RightClickInTree();
    ASSERT_EQ(menuAt.size(), 1u);
    EXPECT_EQ(menuTexts, (QStringList{pagetest::Text(LangKey::kInstallCertificateCommand),
                                      pagetest::Text(LangKey::kImportPfxCommand),
                                      pagetest::Text(LangKey::kDeleteCommand),
                                      QStringLiteral(u"Tạo khóa và yêu cầu chứng thư")}));

    // A right click on the page beside the tree opens nothing.
    const QPoint outside(Tree()->geometry().left() - 2, Tree()->geometry().top() - 2);
    // The event is sent straight to the page with the page position and the screen position of the
    // same point. The point lies 2 pixels outside the tree's corner, so the page has to check the
    // position itself.
    QContextMenuEvent beside(QContextMenuEvent::Mouse, outside, Page()->mapToGlobal(outside));
    QApplication::sendEvent(Page(), &beside);
    EXPECT_EQ(menuAt.size(), 1u);

    // The keyboard's menu key and Shift+F10 open it at the selected item, and only with one selected.
    Tree()->setFocus();
    QTest::keyClick(Tree(), Qt::Key_Menu);
    EXPECT_EQ(menuAt.size(), 1u) << "no item selected";
    QTreeWidgetItem* leaf = Find(pagetest::Text(LangKey::kPrivateKeyLeaf));
    Tree()->setCurrentItem(leaf);
    QTest::keyClick(Tree(), Qt::Key_Menu);
    QTest::keyClick(Tree(), Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_EQ(menuAt.size(), 3u);
    // visualItemRect is measured in the tree's viewport, so its corner is mapped through the
    // viewport and not through the tree. The recorded menu positions are screen positions.
    const QRect onScreen(Tree()->viewport()->mapToGlobal(Tree()->visualItemRect(leaf).topLeft()),
                         Tree()->visualItemRect(leaf).size());
    EXPECT_TRUE(onScreen.contains(menuAt[1])) << menuAt[1].x() << "," << menuAt[1].y();
    EXPECT_EQ(menuAt[2], menuAt[1]);

    // A right click selects the item under the pointer before its menu opens; one below the items, a
    // left click beside them and a middle press leave the selection where it is.
    RightClickOn(Find("Alpha"));
    // One right click in the tree and two key presses came before, so this is the fourth menu.
    ASSERT_EQ(menuAt.size(), 4u);
    EXPECT_EQ(Tree()->selectedItems(), QList<QTreeWidgetItem*>{Find("Alpha")});
    EXPECT_EQ(Page()->m_selectedKind, CCertificates::kGroupOrContainer);
    RightClickOn(leaf);
    RightClickInTree();
    // The point just inside the lower right corner lies clear of the items. A press there must not
    // change the selection.
    QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, {},
                      Tree()->viewport()->rect().bottomRight() - QPoint(2, 2));
    QTest::mouseClick(Tree()->viewport(), Qt::MiddleButton, {},
                      Tree()->visualItemRect(Find("Alpha")).center());
    // The right clicks on the leaf and below the items bring the count from 4 to 6. The left and
    // the middle press open no menu.
    EXPECT_EQ(menuAt.size(), 6u);
    EXPECT_EQ(Tree()->selectedItems(), QList<QTreeWidgetItem*>{leaf});
    EXPECT_EQ(Page()->m_selectedKind, CCertificates::kPrivateKeyLeaf);
    EXPECT_EQ(g_selectedContainer, u"{pair-A}");
}

// ---- Install ----

TEST_F(CertificatesPageTest, InstallAttachesTheFileToItsKeyAndRebuildsTheTree) {
    CreateToken();
    PutKeys("{keys-B}", "Key B", true, true);
    LogIn();
    // Pool key 0 is the key that PutKeys writes when it is given no number, so this certificate
    // matches {keys-B}. With another pool key the installation would be refused, as the next test
    // shows.
    testpki::KeyPtr key = testpki::PoolRsaKey(0);
    testpki::CertPtr cert = testpki::MakeCertificate(key.get(), "Installed");
    const std::string path = env.directory() + "/installed.cer";
    testpki::WriteFile(path, testpki::Der(cert.get()));

    // The answers are queued before the command runs, because the command asks for them while it
    // is running. The first answer goes to the question and the second to the outcome.
    FileDialog::QueueFileName(QString::fromStdString(path));
    MessageBox::QueueAnswer(Answer::Yes);
    MessageBox::QueueAnswer(Answer::Ok);
    RunCommand(CCertificates::kInstallCommand);

    const auto dialogs = FileDialog::TakeShown();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].filter, PageText(LangKey::kCertificateFileFilter) + " (*.cer*)");
    const auto boxes = MessageBox::TakeShown();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, pagetest::Text(LangKey::kInstallQuestion));
    EXPECT_EQ(boxes[0].icon, Icon::Question);
    EXPECT_EQ(boxes[0].buttons, MessageBox::Buttons::YesNo);
    EXPECT_EQ(boxes[0].caption, pagetest::Text(LangKey::kMessageCaption));
    ExpectMessage(boxes[1], Page(), pagetest::Text(LangKey::kCertificateInstalled), Icon::Information);
    Tree()->expandAll();
    // The certificate lands in the container of its key, and the group now has the certificate's
    // name in place of "Key B".
    EXPECT_EQ(Outline(*Tree()), Group("Installed", true, "{keys-B}", {kCertLeaf, kPrivateLeaf, kPublicLeaf}));
}

TEST_F(CertificatesPageTest, InstallRefusedRebuildsTheTreeThenSaysSo) {
    CreateToken();
    PutKeys("{keys-B}", "Key B", true, true);
    LogIn();
    // Pool key 1 is not on this token, so the certificate has no key to be attached to.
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
    ExpectMessage(boxes[1], Page(), pagetest::Text(LangKey::kCertificateNotInstalled), Icon::Error);
    // The two groups are "Key B" and the late key. A page that skipped the rebuild after a failure
    // would still show one.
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

    // The log is cleared once and read after both attempts, so neither cancelling the file dialog
    // nor answering No may have called the token.
    wrap.clearLog();
    // An empty file name is the dialog's Cancel. It must end the command before the question, so
    // no box is expected.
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
        // The hook is called with the dialog while it is open, so it has to be set before the
        // command runs. It keeps the bare pointer, which means the password has to live until the
        // import is over; string literals do.
        CCPasswordPFX::SetModalHookForTests([password](CCPasswordPFX& dialog) {
            if (password == nullptr) {
                PressKey(&dialog, kPasswordField, Qt::Key_Escape);
                return;
            }
            Type(&dialog, kPasswordField, QString::fromUtf8(password));
            PressKey(&dialog, kPasswordField, Qt::Key_Return);
        });
    }
    // Writes a file with pool key 2 and a certificate "Imported" made for that same key, locked
    // with the given password. Returns the path, so a call can be passed straight to Import.
    std::string WritePfx(const std::string& name, const std::string& password) {
        testpki::KeyPtr key = testpki::PoolRsaKey(2);
        testpki::CertPtr cert = testpki::MakeCertificate(key.get(), "Imported");
        const std::string path = env.directory() + "/" + name;
        testpki::WriteFile(path, testpki::Pkcs12(key.get(), cert.get(), {}, password));
        return path;
    }
    // Runs the whole import and returns the boxes it showed. The number says how many answers to
    // queue: the first is Yes to the question and the rest are Ok, so 2 covers a run with an
    // outcome and 1 a run that stops after the question.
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
    EXPECT_EQ(boxes[0].text, pagetest::Text(LangKey::kInstallQuestion));
    ExpectMessage(boxes[1], Page(), pagetest::Text(LangKey::kPfxImported), Icon::Information);
    EXPECT_EQ(FileDialog::TakeShown().at(0).filter, PageText(LangKey::kKeyFileFilter) + " (*.pfx* *.p12*)");
    // The page keeps the last password that was accepted in the dialog. The test of a cancelled
    // dialog depends on this.
    EXPECT_EQ(QString::fromUtf16(Page()->PfxPassword().view().data(), Page()->PfxPassword().size()),
              "pfx-pass");
    ASSERT_EQ(Tree()->topLevelItemCount(), 1);
    EXPECT_EQ(Tree()->topLevelItem(0)->text(0), "Imported");
    // The tree alone could show the certificate without its key, so the token is asked for the
    // private key as well.
    EXPECT_EQ(Count(CKO_PRIVATE_KEY), 1u);
}

TEST_F(CertificatesPfxTest, AWrongPasswordShows102AndRebuildsTheTree) {
    CreateToken();
    LogIn();
    // The key is put after the login, so the tree is still empty and one group afterwards proves
    // that it was built again.
    PutKeys("{late}", "Late key", true, false);
    AnswerPassword("not-the-one");
    const auto boxes = Import(WritePfx("a.p12", "pfx-pass"), 2);
    ASSERT_EQ(boxes.size(), 2u);
    ExpectMessage(boxes[1], Page(), pagetest::Text(LangKey::kPfxWrongPassword), Icon::Error);
    EXPECT_EQ(Tree()->topLevelItemCount(), 1) << "rebuilt: the key put meanwhile shows";
}

TEST_F(CertificatesPfxTest, AnyOtherFailureShows101) {
    CreateToken();
    LogIn();
    const std::string path = env.directory() + "/junk.pfx";
    // The content is no PKCS#12 structure at all, so the failure comes before the password matters
    // and must not be reported as a wrong password.
    testpki::WriteFile(path, std::string("this is no PKCS#12 file"));
    AnswerPassword("pfx-pass");
    const auto boxes = Import(path, 2);
    ASSERT_EQ(boxes.size(), 2u);
    ExpectMessage(boxes[1], Page(), pagetest::Text(LangKey::kPfxNotImported), Icon::Error);
}

TEST_F(CertificatesPfxTest, AFullTokenSaysSoAndBlamesNoPassword) {
    softtoken::NewTokenSettings tight = pagetest::NewToken();
    tight.privateMemory = 600; // less than any private key takes
    CreateToken(tight);
    LogIn();
    AnswerPassword("pfx-pass");
    const auto boxes = Import(WritePfx("a.pfx", "pfx-pass"), 2);
    ASSERT_EQ(boxes.size(), 2u);
    // The file and its password are right here, so the message has to name the full token. The
    // count below checks that no private key stayed behind.
    ExpectMessage(boxes[1], Page(), pagetest::Text(LangKey::kRequestTokenFull), Icon::Error);
    EXPECT_EQ(Count(CKO_PRIVATE_KEY), 0u);
}

// The import runs on a worker: held there, it leaves the busy indicator up and the window serving
// its events; released, its outcome shows as before.
TEST_F(CertificatesPfxTest, TheBusyIndicatorShowsWhileTheImportRuns) {
    CreateToken();
    LogIn();
    AnswerPassword("pfx-pass");
    const std::string path = WritePfx("a.pfx", "pfx-pass");
    // Has to exist before the import starts, so that the worker is caught at its start and the
    // state in between can be examined.
    HeldWorkers workers;

    FileDialog::QueueFileName(QString::fromStdString(path));
    MessageBox::QueueAnswer(Answer::Yes);
    MessageBox::QueueAnswer(Answer::Ok);
    // The menu choice and the right click start the command without waiting for its end. The wait
    // is the separate WaitForWorker further down, after the worker has been released.
    ChooseFromMenu(CCertificates::kImportPfxCommand);
    RightClickInTree();
    ASSERT_TRUE(workers.WaitForHeld());

    EXPECT_TRUE(Page()->WorkRunning());
    const auto* busy = Page()->findChild<QProgressDialog*>();
    ASSERT_NE(busy, nullptr);
    EXPECT_TRUE(busy->isVisible());
    EXPECT_EQ(busy->labelText(), pagetest::Text(LangKey::kImportPfxCommand));
    // A queued call is delivered only by the event loop of the page's thread. If the import
    // blocked that thread, the flag would still be false when the 60000 milliseconds ran out.
    bool served = false;
    QMetaObject::invokeMethod(
        Page(), [&served] { served = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(QTest::qWaitFor([&] { return served; }, 60000)) << "the window's thread is free";
    // Taking the shown boxes also empties the record. That is why only the outcome is left to find
    // after the release.
    EXPECT_EQ(MessageBox::TakeShown().size(), 1u) << "only the question so far";

    workers.Release();
    WaitForWorker();
    // The indicator must be gone from the page's children and not merely hidden.
    EXPECT_EQ(Page()->findChild<QProgressDialog*>(), nullptr);
    const auto boxes = MessageBox::TakeShown();
    ASSERT_EQ(boxes.size(), 1u);
    ExpectMessage(boxes[0], Page(), pagetest::Text(LangKey::kPfxImported), Icon::Information);
    EXPECT_EQ(Count(CKO_PRIVATE_KEY), 1u);
}

TEST_F(CertificatesPfxTest, CancellingThePasswordKeepsTheLastOneAndImportsNothing) {
    CreateToken();
    LogIn();
    const std::string path = WritePfx("a.pfx", "pfx-pass");
    // The first import fails but leaves "wrong" as the stored password, which gives the cancelled
    // run something to keep.
    AnswerPassword("wrong");
    ASSERT_EQ(Import(path, 2).size(), 2u);

    AnswerPassword(nullptr);
    // The first import did call the token, so its calls are dropped here. The cancelled one must
    // add none.
    wrap.clearLog();
    EXPECT_EQ(Import(path, 1).size(), 1u) << "only the question";
    EXPECT_TRUE(wrap.callLog().empty());
    EXPECT_EQ(QString::fromUtf16(Page()->PfxPassword().view().data(), Page()->PfxPassword().size()), "wrong");
    EXPECT_EQ(Count(CKO_PRIVATE_KEY), 0u);
}

TEST_F(CertificatesPfxTest, PasswordDialogTextsAndAnEmptyPassword) {
    // The dialog is tested by itself, without a token or a login, since it does nothing but ask
    // for a password.
    CCPasswordPFX* dialog = Page()->PfxPasswordDialog();
    EXPECT_EQ(dialog->windowTitle(), pagetest::Text(LangKey::kPfxPasswordTitle));
    EXPECT_EQ(dialog->ControlAs<QLabel>(1074)->text(), pagetest::Text(LangKey::kPassword));
    EXPECT_EQ(Field(dialog, kPasswordField)->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(dialog->windowIcon().isNull());

    // Button 1 accepts with nothing typed: an empty password is allowed, as a file may be
    // protected with one.
    CCPasswordPFX::SetModalHookForTests([](CCPasswordPFX& d) { Click(&d, 1); });
    EXPECT_EQ(dialog->DoModal(), QDialog::Accepted);
    EXPECT_TRUE(dialog->Password().empty());

    // Replaces the first hook. Button 2 cancels, and the text typed before it must reach neither
    // the stored password nor the next run.
    CCPasswordPFX::SetModalHookForTests([](CCPasswordPFX& d) {
        EXPECT_TRUE(FieldText(&d, kPasswordField).isEmpty()) << "each run starts empty";
        Type(&d, kPasswordField, "typed");
        Click(&d, 2);
    });
    EXPECT_EQ(dialog->DoModal(), QDialog::Rejected);
    EXPECT_TRUE(dialog->Password().empty());
    EXPECT_TRUE(FieldText(dialog, kPasswordField).isEmpty()) << "the typed text does not stay in the field";
}

#ifdef IXA_ADMIN_PATH
// A PFX imported by ixa-admin from a terminal while the page is logged in shows once the user comes back
// to the window.
TEST_F(CertificatesPfxTest, AnImportByIxaAdminShowsWhenTheWindowComesBack) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    LogIn();
    // The variables are set for this one command only, and the PIN and the path are quoted for the
    // shell. Reading from /dev/null keeps the program from waiting for input if it should ask for
    // something.
    const std::string command = "env IXA_PIN=" + Quote(kUserPin) + " IXA_PFX_PASSWORD=pfx-pass " +
                                Quote(IXA_ADMIN_PATH) + " import-pfx " +
                                Quote(WritePfx("a.pfx", "pfx-pass")) + " < /dev/null > /dev/null";
    // The result is 0 only when the shell ran the program and it reported success, so a failed
    // import stops the test here.
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The import went past the page, so the tree is still the old one until the window becomes
    // active again.
    EXPECT_EQ(Tree()->topLevelItemCount(), 1);
    ComeBackToTheWindow();
    ASSERT_EQ(Tree()->topLevelItemCount(), 2);
    EXPECT_EQ(Tree()->topLevelItem(0)->text(0), "Alpha");
    EXPECT_EQ(Tree()->topLevelItem(1)->text(0), "Imported");
    EXPECT_EQ(Tree()->topLevelItem(1)->child(0)->childCount(), 3) << "its certificate and both keys";
}
#endif

// ---- Delete ----

// The walk that once deleted the wrong group: A selected, a failed import rebuilds the tree, B is
// right-clicked and deleted. The question names B; No leaves everything, Yes takes B and only B.
TEST_F(CertificatesPfxTest, RightClickAfterARebuildDeletesTheItemUnderThePointerAfterAsking) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    PutPair("{pair-B}", "Beta", 1);
    LogIn();
    // Alpha is selected before the rebuild. If that selection survived in any form, the deletion
    // further down could hit Alpha instead of Beta.
    ClickItem(Find("Alpha"));
    AnswerPassword("not-the-one");
    ASSERT_EQ(Import(WritePfx("a.pfx", "pfx-pass"), 2).size(), 2u);
    // The rebuild must have dropped both the selection in the tree and the remembered container.
    // These are preconditions: without them the steps below would prove nothing.
    ASSERT_TRUE(Tree()->selectedItems().isEmpty());
    ASSERT_TRUE(g_selectedContainer.empty());

    // No comes first: the question must already name Beta, and the counts must stay at 2 each.
    const auto no = DeleteAt(Find("Beta"), Answer::No);
    ASSERT_EQ(no.size(), 1u);
    ExpectDeleteQuestion(no[0], LangKey::kDeleteGroupQuestion, "Beta", "{pair-B}");
    EXPECT_EQ(Count(CKO_CERTIFICATE), 2u);
    EXPECT_EQ(Count(CKO_PRIVATE_KEY), 2u);
    EXPECT_EQ(Count(CKO_PUBLIC_KEY), 2u);

    const auto yes = DeleteAt(Find("Beta"), Answer::Yes);
    ASSERT_EQ(yes.size(), 1u);
    // Both questions must read the same, so what was confirmed with Yes is what was refused with
    // No.
    EXPECT_EQ(yes[0].text, no[0].text);
    EXPECT_EQ(Count(CKO_CERTIFICATE), 1u);
    EXPECT_EQ(Count(CKO_PRIVATE_KEY), 1u);
    EXPECT_EQ(Count(CKO_PUBLIC_KEY), 1u);
    EXPECT_EQ(Outline(*Tree()), Group("Alpha", true, "{pair-A}", {kCertLeaf, kPrivateLeaf, kPublicLeaf}));
}

TEST_F(CertificatesPageTest, DeletesTheSelectedObjectOrTheWholeGroup) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    PutPair("{pair-B}", "Beta", 1);
    LogIn();

    // Each step right-clicks a leaf of a group (or, with no leaf, the group itself or its container
    // item), is asked about it by name, answers Yes and deletes.
    const struct {
        // The steps build on each other and on the two pairs put above, so their order matters.
        // The counts give what is left on the token after each step, from 2, 2, 2 at the start
        // down to 0, 0, 0. The second step looks for "Alpha key" because the group takes its key's
        // label once the certificate is gone.
        QString group;
        std::optional<LangKey> leaf;
        LangKey question;
        QString container;
        std::size_t certificates, privateKeys, publicKeys;
    } steps[] = {
        // Alpha's certificate: its keys now make a group of their own
        {"Alpha", kCertLeaf, LangKey::kDeleteCertificateQuestion, "{pair-A}", 1, 2, 2},
        {"Alpha key", kPrivateLeaf, LangKey::kDeletePrivateKeyQuestion, "{pair-A}", 1, 1, 2},
        {"Alpha key", kPublicLeaf, LangKey::kDeletePublicKeyQuestion, "{pair-A}", 1, 1, 1},
        {"Beta", std::nullopt, LangKey::kDeleteGroupQuestion, "{pair-B}", 0, 0, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.group.toStdString());
        // Every deletion rebuilds the tree, so it is expanded again. A leaf under a collapsed
        // parent has no place on the screen to click.
        Tree()->expandAll();
        // The item is looked up anew in every step, since the rebuild destroyed the items of the
        // step before.
        QTreeWidgetItem* item = Find(step.group);
        ASSERT_NE(item, nullptr);
        if (step.leaf) {
            QTreeWidgetItem* container = item->child(0);
            // Cleared before the search, so a missing leaf ends in the assertion below and not in
            // a click on the whole group.
            item = nullptr;
            // The leaf is found by its text because its position changes: once the certificate is
            // deleted, the private key moves from index 1 to index 0.
            for (int i = 0; i < container->childCount(); ++i) {
                if (container->child(i)->text(0) == pagetest::Text(*step.leaf)) {
                    item = container->child(i);
                }
            }
            ASSERT_NE(item, nullptr);
        }
        const auto boxes = DeleteAt(item, Answer::Yes);
        ASSERT_EQ(boxes.size(), 1u);
        ExpectDeleteQuestion(boxes[0], step.question, step.group, step.container);
        EXPECT_EQ(Count(CKO_CERTIFICATE), step.certificates);
        EXPECT_EQ(Count(CKO_PRIVATE_KEY), step.privateKeys);
        EXPECT_EQ(Count(CKO_PUBLIC_KEY), step.publicKeys);
        EXPECT_TRUE(Tree()->selectedItems().isEmpty()) << "the rebuild leaves nothing selected";
        EXPECT_TRUE(g_selectedContainer.empty());
    }
    EXPECT_EQ(Tree()->topLevelItemCount(), 0);
}

// The container item stands for its whole group, and names it as the group item does.
TEST_F(CertificatesPageTest, TheContainerItemAsksAboutItsWholeGroup) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    PutKeys("{keys-B}", "Key B", true, true, 1);
    LogIn();
    const auto no = DeleteAt(Find("{keys-B}"), Answer::No);
    ASSERT_EQ(no.size(), 1u);
    ExpectDeleteQuestion(no[0], LangKey::kDeleteGroupQuestion, "Key B", "{keys-B}");
    EXPECT_EQ(Count(CKO_PRIVATE_KEY), 2u);
    // Answering No skips the rebuild, so the item that was right-clicked is still selected.
    EXPECT_EQ(Tree()->selectedItems(), QList<QTreeWidgetItem*>{Find("{keys-B}")}) << "No changes nothing";

    ASSERT_EQ(DeleteAt(Find("{keys-B}"), Answer::Yes).size(), 1u);
    EXPECT_EQ(Count(CKO_CERTIFICATE), 1u);
    EXPECT_EQ(Count(CKO_PRIVATE_KEY), 1u);
    EXPECT_EQ(Count(CKO_PUBLIC_KEY), 1u);
    EXPECT_EQ(Outline(*Tree()), Group("Alpha", true, "{pair-A}", {kCertLeaf, kPrivateLeaf, kPublicLeaf}));
}

// Nothing selected since the login, or the selection gone with a rebuild: key 56 and no question.
TEST_F(CertificatesPageTest, DeleteWithNothingSelectedShows56) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    LogIn();
    // The tree is filled but nothing has been clicked since the login, so there is no container to
    // delete and nothing to ask about.
    ExpectMessage(ExpectBox([&] { RunCommand(CCertificates::kDeleteCommand); }), Page(),
                  pagetest::Text(LangKey::kNothingSelected), Icon::Information);
    ClickItem(Find("Alpha"));
    // The page is rebuilt directly, so the selected item goes away without any other command being
    // involved.
    Page()->BuildCertificateTree();
    ExpectMessage(ExpectBox([&] { RunCommand(CCertificates::kDeleteCommand); }), Page(),
                  pagetest::Text(LangKey::kNothingSelected), Icon::Information);
    EXPECT_EQ(Count(CKO_CERTIFICATE), 1u);
    EXPECT_EQ(Count(CKO_PRIVATE_KEY), 1u);
}

// ---- The selection across rebuilds ----

// Whatever rebuilds the tree leaves nothing selected: no container for the commands, no view, no
// keyboard menu.
TEST_F(CertificatesPageTest, EveryRebuildClearsTheSelectionAndDisablesXem) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    LogIn();
    ChooseFromMenu(0);
    const struct {
        const char* name;
        // Each row holds one way to rebuild the tree. A row may leave more on the token, but the
        // first pair has to stay, since every pass starts by clicking a certificate.
        std::function<void()> rebuild;
    } rebuilds[] = {
        {"rebuild", [&] { Page()->BuildCertificateTree(); }},
        {"logged out and in",
         [&] {
             Click(Page(), kExitButton);
             LogIn();
         }},
        {"a certificate installed",
         [&] {
             // The number 1 picks pool key 1, and the certificate below is made for that same key.
             // The installation therefore succeeds and rebuilds the tree after a success.
             PutKeys("{keys-B}", "Key B", true, true, 1);
             const std::string path = env.directory() + "/b.cer";
             testpki::WriteFile(
                 path, testpki::Der(testpki::MakeCertificate(testpki::PoolRsaKey(1).get(), "Beta").get()));
             FileDialog::QueueFileName(QString::fromStdString(path));
             MessageBox::QueueAnswer(Answer::Yes);
             MessageBox::QueueAnswer(Answer::Ok);
             RunCommand(CCertificates::kInstallCommand);
         }},
    };
    for (const auto& row : rebuilds) {
        SCOPED_TRACE(row.name);
        Tree()->expandAll();
        // Every pass starts with a certificate selected and the view button enabled, and the two
        // assertions confirm it. Otherwise the checks after the rebuild could pass without
        // anything having been cleared.
        ClickItem(Find(pagetest::Text(kCertLeaf)));
        ASSERT_TRUE(Page()->Control(kViewButton)->isEnabled());
        ASSERT_EQ(Page()->m_selectedKind, CCertificates::kCertificateLeaf);
        row.rebuild();
        // Drops the boxes of the installation, so they are not left over for a later check.
        MessageBox::TakeShown();
        EXPECT_TRUE(Tree()->selectedItems().isEmpty());
        EXPECT_TRUE(g_selectedContainer.empty());
        EXPECT_EQ(Page()->m_selectedKind, CCertificates::kGroupOrContainer);
        EXPECT_TRUE(Page()->m_viewContainer.empty());
        EXPECT_FALSE(Page()->Control(kViewButton)->isEnabled());
        // The count is compared with its own earlier value, so menus opened while a command was
        // started do not matter.
        const std::size_t menus = menuAt.size();
        Tree()->setFocus();
        QTest::keyClick(Tree(), Qt::Key_F10, Qt::ShiftModifier);
        EXPECT_EQ(menuAt.size(), menus) << "the keyboard's menu has no item to open at";
    }
    EXPECT_TRUE(viewed.empty());
}

// ---- The tree follows the token ----

TEST_F(CertificatesPageTest, TheTreeFollowsTheTokenWhenTheWindowComesBack) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    LogIn();
    ClickItem(Find(pagetest::Text(kCertLeaf)));

    // Nothing changed: one search for the token's objects, no listing, and the selection stays.
    wrap.clearLog();
    ExpectNoBox([&] { ComeBackToTheWindow(); });
    const std::vector<std::string> calls = wrap.callLog();
    // Coming back costs one search, which is enough to see that the set of objects is unchanged.
    // No attributes are read, as reading them would mean that the whole tree had been listed
    // again.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "C_FindObjectsInit"), 1)
        << testing::PrintToString(calls);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "C_GetAttributeValue"), 0);
    // The selection can survive only because the tree was left alone; a rebuild would have cleared
    // it.
    EXPECT_EQ(Tree()->selectedItems(), QList<QTreeWidgetItem*>{Find(pagetest::Text(kCertLeaf))});
    EXPECT_TRUE(Page()->Control(kViewButton)->isEnabled());

    // A group added by another session shows, and the rebuild takes the selection away.
    PutPair("{pair-B}", "Beta", 1);
    ExpectNoBox([&] { ComeBackToTheWindow(); });
    EXPECT_EQ(Outline(*Tree()),
              Concat({Group("Alpha", true, "{pair-A}", {kCertLeaf, kPrivateLeaf, kPublicLeaf}),
                      Group("Beta", true, "{pair-B}", {kCertLeaf, kPrivateLeaf, kPublicLeaf})}));
    EXPECT_TRUE(Tree()->selectedItems().isEmpty());
    EXPECT_FALSE(Page()->Control(kViewButton)->isEnabled());

    // So does one taken away.
    F();
    // The default ObjectKinds takes the certificate and both keys, so the whole group has to
    // vanish. The deletion runs on the test's own session and the page is not told of it.
    DeleteContainerObjects(filler, u"{pair-A}", ObjectKinds{});
    ComeBackToTheWindow();
    EXPECT_EQ(Outline(*Tree()), Group("Beta", true, "{pair-B}", {kCertLeaf, kPrivateLeaf, kPublicLeaf}));
}

// The page reads the token only when a rebuild cannot disturb anything: never under a dialog, while
// hidden or logged out. Once nothing holds it back, the next activation catches up.
TEST_F(CertificatesPageTest, TheTreeWaitsForOpenDialogsAndForTheLoggedInView) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    LogIn();
    // Declared outside the table because one lambda creates the dialog and another destroys it.
    std::unique_ptr<QDialog> dialog;
    const struct {
        const char* name;
        std::function<void()> hold, release;
    } holds[] = {
        {"a dialog open",
         [&] {
             dialog = std::make_unique<QDialog>();
             // show() returns at once even for a modal dialog, so the test goes on while the
             // dialog is open.
             dialog->setModal(true);
             dialog->show();
         },
         [&] { dialog.reset(); }},
        {"hidden", [&] { HidePage(Page()); }, [&] { ShowPage(Page()); }},
    };
    // The number of groups the tree should show. It starts with Alpha alone and goes up by one
    // when a hold is released: 2 after the dialog and 3 after the hidden page.
    int groups = 1;
    for (const auto& row : holds) {
        SCOPED_TRACE(row.name);
        // Puts something new on the token before each hold, in a container named after the row,
        // such as {keys-hidden}. The page therefore has a real reason to rebuild and must still
        // wait.
        PutKeys(std::string("{keys-") + row.name + "}", row.name, true, false, 1);
        row.hold();
        wrap.clearLog();
        ComeBackToTheWindow();
        QEvent activated(QEvent::WindowActivate); // as if it came through to the page all the same
        QApplication::sendEvent(Page(), &activated);
        // Not even the cheap search for changes may run while the page is held back.
        EXPECT_TRUE(wrap.callLog().empty()) << testing::PrintToString(wrap.callLog());
        EXPECT_EQ(Tree()->topLevelItemCount(), groups);
        row.release();
        ComeBackToTheWindow();
        // The change made during the hold is not lost: the first activation after the release
        // picks it up.
        EXPECT_EQ(Tree()->topLevelItemCount(), ++groups);
    }

    // Logged out, the page stays in its login view with an empty tree.
    Click(Page(), kExitButton);
    // The private key below can only be created by a logged-in user, so the test's own session
    // logs in again. The page itself stays logged out.
    ASSERT_EQ(LoginUser(filler, u"246813"), kStatusOk); // the logout ended every session's login
    PutKeys("{keys-late}", "late", true, false, 1);
    wrap.clearLog();
    ComeBackToTheWindow();
    // The token does have something new and a user is logged in on it, yet the page must not read
    // it, because the page's own login is over.
    EXPECT_TRUE(wrap.callLog().empty()) << testing::PrintToString(wrap.callLog());
    EXPECT_EQ(Tree()->topLevelItemCount(), 0);
}

// ---- The token the login was made on ----

// What happened to the token between the login and the command, before the main window heard of it.
enum class Change { kPluggedInAgain, kSwapped, kRemovalHeard };

struct ChangeRow {
    // A bare pointer into the names that ChangeRows keeps in a static vector. A row does not own
    // its name.
    const char* name;
    Change change;
    int command;
};

void PrintTo(const ChangeRow& row, std::ostream* os) {
    *os << row.name;
}

class CertificatesTokenChangeTest : public CertificatesPageTest,
                                    public ::testing::WithParamInterface<ChangeRow> {
protected:
    // The deletion and the key request take no file name, so the queued one would be left for the
    // next test. The bound token is global too, so both are reset after the fixture has closed the
    // page's side.
    void TearDown() override {
        CertificatesPageTest::TearDown();
        FileDialog::ResetTestState();
        BindToken(std::nullopt);
    }

    // The certificates, keys and data objects on the token in `slot`, read on a session of the test's own.
    std::size_t CountObjects(CK_SLOT_ID slot) {
        CK_FUNCTION_LIST* f = env.functions();
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        std::string pin = kUserPin;
        // Private keys are visible only after the user's login, so without this step they would be
        // missing from the sum. The PIN is copied into a local string because C_Login takes a
        // pointer to changeable characters.
        f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
        std::size_t count = 0;
        // A pair put by PutPair counts as 3: one certificate, one private and one public key. Data
        // objects are included so that any other leftover of a command would show.
        for (const CK_OBJECT_CLASS cls : {CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_DATA}) {
            count += testpki::FindObjects(f, session, cls).size();
        }
        // A login applies to all sessions the program has with a token, so it is ended here and
        // does not leak into the next count.
        f->C_Logout(session);
        f->C_CloseSession(session);
        return count;
    }
};

// Whatever the token went through, the command writes nothing to either token and sends the page back
// to its login view with the one message that says why.
TEST_P(CertificatesTokenChangeTest, EveryCommandIsRefusedAndWritesNothing) {
    // Each row logs in on one token, changes what is in the slot, runs one command and then counts
    // the objects on both tokens. The page must notice the change before the work starts, without
    // having been told by the window.
    const ChangeRow& row = GetParam();
    CreateToken();
    softtoken::NewTokenSettings otherSettings = pagetest::NewToken();
    otherSettings.serial = "87654321";
    // The second token is created but not plugged in, so the login can only be made on the first.
    otherSettings.plug = false;
    const std::string other = env.createToken(otherSettings);
    PutPair("{pair-A}", "Alpha");
    testpki::WriteFile(env.directory() + "/b.cer",
                       testpki::Der(testpki::MakeCertificate(testpki::PoolRsaKey(1).get(), "Beta").get()));
    testpki::KeyPtr key = testpki::PoolRsaKey(2);
    testpki::WriteFile(env.directory() + "/c.pfx",
                       testpki::Pkcs12(key.get(), testpki::MakeCertificate(key.get(), "Gamma").get(), {},
                                       "pfx-pass", "Gamma key"));
    LogIn();
    // Gives the deletion a real target. Without it the page would answer that nothing is selected
    // and never get as far as the token check.
    ClickItem(Find("Alpha"));
    ASSERT_EQ(g_selectedContainer, u"{pair-A}");

    switch (row.change) {
    case Change::kPluggedInAgain:
        Unplug();
        // The very same token comes back in the same slot. It must be refused all the same,
        // because its login ended when it was pulled out.
        softtoken::PlugToken(env.directory(), tokenId, 0);
        break;
    case Change::kSwapped:
        Unplug();
        softtoken::PlugToken(env.directory(), other, 0);
        break;
    case Change::kRemovalHeard:
        BindToken(std::nullopt); // as the main window does when its watcher reports the removal
        break;
    }
    // Should the check let a command through, it finds what it needs.
    FileDialog::QueueFileName(QString::fromStdString(
        env.directory() + (row.command == CCertificates::kImportPfxCommand ? "/c.pfx" : "/b.cer")));
    // Both dialog hooks are set in every row; the one that does not belong to the command is
    // simply not called. With them, a command that wrongly went ahead would run to its end and be
    // caught by the counts.
    CCPasswordPFX::SetModalHookForTests([](CCPasswordPFX& dialog) {
        Type(&dialog, kPasswordField, QStringLiteral("pfx-pass"));
        PressKey(&dialog, kPasswordField, Qt::Key_Return);
    });
    CKeyRequestDialog::SetModalHookForTests([](CKeyRequestDialog& dialog) {
        dialog.SubjectEdit(SubjectField::CommonName)->setText(QStringLiteral("Gen"));
        QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    });

    // The installation, the import and the deletion ask their question first, then look at the token
    // before the work.
    const bool asks = row.command == CCertificates::kInstallCommand ||
                      row.command == CCertificates::kImportPfxCommand ||
                      row.command == CCertificates::kDeleteCommand;
    // The answers are taken in order, so Yes has to stand before Ok. The key request asks no
    // question first: its only box is the refusal, and a Yes queued for it would answer the wrong
    // box.
    if (asks) {
        MessageBox::QueueAnswer(Answer::Yes);
    }
    MessageBox::QueueAnswer(Answer::Ok);
    RunCommand(row.command);
    const std::vector<MessageBox::Shown> boxes = MessageBox::TakeShown();
    ASSERT_EQ(boxes.size(), asks ? 2u : 1u);
    // The last box is checked, which is the second for commands that ask and the first for the key
    // request.
    ExpectMessage(boxes.back(), Page(), pagetest::Text(LangKey::kTokenChanged), Icon::Error);
    EXPECT_FALSE(Page()->WorkRunning());
    EXPECT_EQ(Page()->m_loggedIn, 0);
    EXPECT_TRUE(Page()->Control(kPinField)->isVisible());
    EXPECT_TRUE(Page()->Control(kTreeId)->isHidden());
    // The page also gives up the binding to the old token, so nothing can go on under it until a
    // new login is made.
    EXPECT_EQ(BoundToken(), std::nullopt);

    // Both tokens plugged in side by side: the login's token keeps its pair, the other stays empty.
    const bool swapped = row.change == Change::kSwapped;
    // Slot 0 holds the other token after a swap and the login's token in the two other cases, so
    // the one still missing goes into slot 1. The two counts below follow the same choice.
    softtoken::PlugToken(env.directory(), swapped ? tokenId : other, 1);
    EXPECT_EQ(CountObjects(swapped ? 1 : 0), 3u);
    EXPECT_EQ(CountObjects(swapped ? 0 : 1), 0u);
}

// Combines three changes with four commands into 12 rows, with names such as Swapped_Delete.
std::vector<ChangeRow> ChangeRows() {
    const std::pair<const char*, Change> changes[] = {{"PluggedInAgain", Change::kPluggedInAgain},
                                                      {"Swapped", Change::kSwapped},
                                                      {"RemovalHeard", Change::kRemovalHeard}};
    const std::pair<const char*, int> commands[] = {{"Install", CCertificates::kInstallCommand},
                                                    {"ImportPfx", CCertificates::kImportPfxCommand},
                                                    {"Delete", CCertificates::kDeleteCommand},
                                                    {"KeyRequest", CCertificates::kKeyRequestCommand}};
    // Static, because the rows point into these strings long after this function has returned.
    static std::vector<std::string> names;
    std::vector<ChangeRow> rows;
    // All names are stored before the first pointer is taken. A growing vector moves its strings,
    // and a short string keeps its characters inside itself, so a pointer taken in between could
    // be left dangling.
    for (const auto& [changeName, change] : changes) {
        for (const auto& [commandName, command] : commands) {
            names.push_back(std::string(changeName) + "_" + commandName);
        }
    }
    // Counts through the names while the loops repeat the nesting above. If the order of one pair
    // of loops changes, the other has to follow, or the rows get each other's names.
    std::size_t i = 0;
    for (const auto& [changeName, change] : changes) {
        for (const auto& [commandName, command] : commands) {
            rows.push_back({names[i++].c_str(), change, command});
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Changes, CertificatesTokenChangeTest, ::testing::ValuesIn(ChangeRows()),
                         [](const auto& info) { return std::string(info.param.name); });

// The token is swapped while an import waits on its worker, and the window unbinds it as it does when
// its watcher reports the removal: the job still reaches only the token it was started for, which is
// gone, and writes to neither.
TEST_F(CertificatesTokenChangeTest, AJobUnderWayWhenTheTokenIsSwappedWritesToNeither) {
    // A plain TEST_F on the fixture of the table, for its counting and its cleanup. It has no row,
    // so it must not call GetParam().
    CreateToken();
    softtoken::NewTokenSettings otherSettings = pagetest::NewToken();
    otherSettings.serial = "87654321";
    otherSettings.plug = false;
    const std::string other = env.createToken(otherSettings);
    PutPair("{pair-A}", "Alpha");
    testpki::KeyPtr key = testpki::PoolRsaKey(2);
    testpki::WriteFile(env.directory() + "/c.pfx",
                       testpki::Pkcs12(key.get(), testpki::MakeCertificate(key.get(), "Gamma").get(), {},
                                       "pfx-pass", "Gamma key"));
    LogIn();

    // Holds the worker before the import can touch the token. The swap below then falls between
    // the start of the job and its work.
    HeldWorkers workers;
    FileDialog::QueueFileName(QString::fromStdString(env.directory() + "/c.pfx"));
    CCPasswordPFX::SetModalHookForTests([](CCPasswordPFX& dialog) {
        Type(&dialog, kPasswordField, QStringLiteral("pfx-pass"));
        PressKey(&dialog, kPasswordField, Qt::Key_Return);
    });
    MessageBox::QueueAnswer(Answer::Yes);
    MessageBox::QueueAnswer(Answer::Ok);
    ChooseFromMenu(CCertificates::kImportPfxCommand);
    RightClickInTree();
    ASSERT_TRUE(workers.WaitForHeld());

    // The swap and the unbinding are both finished before the worker is released, so the job runs
    // against a slot that already holds the other token.
    Unplug();
    softtoken::PlugToken(env.directory(), other, 0);
    BindToken(std::nullopt);
    workers.Release();
    WaitForWorker();

    const std::vector<MessageBox::Shown> boxes = MessageBox::TakeShown();
    ASSERT_EQ(boxes.size(), 2u);
    // Which failure is reported is left open; it only must not be the message of success.
    EXPECT_NE(boxes[1].text, pagetest::Text(LangKey::kPfxImported));
    EXPECT_EQ(Page()->m_loggedIn, 0);
    // The login's token returns in slot 1 next to the other one, so both can be counted. The pair
    // alone makes 3; an imported key or certificate would raise one of the two numbers.
    softtoken::PlugToken(env.directory(), tokenId, 1);
    EXPECT_EQ(CountObjects(0), 0u) << "the token put in its place";
    EXPECT_EQ(CountObjects(1), 3u) << "the login's token keeps its pair alone";
}

// The view of a certificate is a command too: after a swap it shows the message, not the old token's
// certificate.
TEST_F(CertificatesPageTest, ViewAfterASwapShowsNoCertificate) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    softtoken::NewTokenSettings otherSettings = pagetest::NewToken();
    otherSettings.serial = "87654321";
    otherSettings.plug = false;
    const std::string other = env.createToken(otherSettings);
    LogIn();
    QTreeWidgetItem* container = Find("Alpha")->child(0);
    // The leaf is clicked while the first token is still in, so the view button is enabled and a
    // container is set. The refusal can then only come from the check of the token.
    ClickItem(container->child(0));
    ASSERT_TRUE(Page()->Control(kViewButton)->isEnabled());

    // The page is not told of the swap and has to find out when the button is clicked.
    Unplug();
    softtoken::PlugToken(env.directory(), other, 0);
    ExpectMessage(ExpectBox([&] { Click(Page(), kViewButton); }), Page(),
                  pagetest::Text(LangKey::kTokenChanged), Icon::Error);
    EXPECT_TRUE(viewed.empty());
    EXPECT_EQ(Page()->m_loggedIn, 0);
}

} // namespace
