// The window and its watcher while the token is pulled out and plugged in again and again, with the
// pages working on the token in between: the watcher thread polls the middleware while the
// user-interface thread reads the token information, changes the PIN and back, and logs the
// certificates page in and lists. Built with ThreadSanitizer (scripts/tsan), a data race between the
// two threads fails the run.
#include "pages/certificates_page.h"
#include "tests/app/app_fixture.h"
#include "tests/support/test_pki.h"
#include "tests/widgets/gui_test_support.h"
#include "widgets/dir_tree_ctrl.h"
#include "widgets/message_box.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace apptest;
using namespace std::chrono_literals;

namespace {

constexpr int kCycles = 200;
// Long enough for a loaded machine under ThreadSanitizer; each wait ends as soon as its event is in.
constexpr int kEventWaitMs = 20000;
constexpr int kSerialValue = 1017;            // the token information page's serial number
constexpr int kPinFields[] = {120, 121, 122}; // current PIN, new PIN, confirmation
constexpr int kAccept = 123;
constexpr int kCertificatesPin = 130;
constexpr int kCertificatesLogin = 123;
constexpr char kOtherPin[] = "975310";

class TokenChangesTest : public WindowTest {
protected:
    // A certificate with its public key, so that the certificates page has a group to list.
    void PutCertificate() {
        TokenContext filler;
        ASSERT_EQ(OpenTokenSession(filler), kSessionOpen);
        testpki::KeyPtr key = testpki::PoolRsaKey(0);
        testpki::CertPtr cert = testpki::MakeCertificate(key.get(), "Watcher Test");
        EXPECT_EQ(testpki::PutCertificate(filler.functionList, filler.session, cert.get(), "{watcher}"),
                  CKR_OK);
        testpki::KeyObjects keys;
        keys.container = "{watcher}";
        keys.privateKey = false;
        EXPECT_EQ(testpki::PutRsaKey(filler.functionList, filler.session, key.get(), keys), CKR_OK);
        CloseMiddleware(filler);
    }

    CTovrelDlg& OpenWithQuickWatcher() {
        window =
            std::make_unique<CTovrelDlg>(CTovrelDlg::Options{/*allPages=*/true, /*watcherInterval=*/5ms});
        EXPECT_TRUE(ShowActive(window.get()));
        return *window;
    }

    void ReadTokenInformation() {
        Select(PageId::TokenInfo);
        EXPECT_FALSE(window->Page(PageId::TokenInfo)->ControlAs<QLabel>(kSerialValue)->text().isEmpty());
    }

    void ChangePin(const char* from, const char* to) {
        CTemplateDialog* page = window->Page(PageId::ChangePin);
        const char* texts[] = {from, to, to};
        for (int i = 0; i < 3; ++i) {
            page->ControlAs<QLineEdit>(kPinFields[i])->setText(QString::fromLatin1(texts[i]));
        }
        MessageBox::QueueAnswer(MessageBox::Answer::Ok);
        QTest::mouseClick(page->ControlAs<QPushButton>(kAccept), Qt::LeftButton);
        const std::vector<MessageBox::Shown> shown = MessageBox::TakeShown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, KeyText(LangKey::kPinChanged)) << "the PIN was not changed from " << from;
    }

    void ChangePinAndBack() {
        Select(KeyText(LangKey::kChangePinEntry));
        ChangePin(kUserPin, kOtherPin);
        ChangePin(kOtherPin, kUserPin);
    }

    void ListCertificates() {
        Select(KeyText(LangKey::kCertificatesEntry));
        auto* page = qobject_cast<CCertificates*>(window->Page(PageId::Certificates));
        ASSERT_NE(page, nullptr);
        page->ControlAs<QLineEdit>(kCertificatesPin)->setText(QString::fromLatin1(kUserPin));
        QTest::mouseClick(page->ControlAs<QPushButton>(kCertificatesLogin), Qt::LeftButton);
        EXPECT_EQ(page->m_loggedIn, 1);
        EXPECT_EQ(page->Tree()->topLevelItemCount(), 1);
    }
};

} // namespace

TEST_F(TokenChangesTest, PagesWorkWhileTheTokenComesAndGoes) {
    PutCertificate();
    CTovrelDlg& w = OpenWithQuickWatcher();
    for (int cycle = 0; cycle < kCycles && !HasFailure(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        switch (cycle % 3) {
        case 0:
            ReadTokenInformation();
            break;
        case 1:
            ChangePinAndBack();
            break;
        default:
            ListCertificates();
            break;
        }
        ASSERT_NE(w.Tree()->currentItem(), w.AboutItem());

        // The watcher's report of the removal brings the start page back.
        softtoken::UnplugToken(env.directory(), tokenId);
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.Tree()->currentItem() == w.AboutItem(); }, kEventWaitMs));

        // Its report of the token's return enables the tree, which is disabled here to see it come.
        w.Tree()->setEnabled(false);
        softtoken::PlugToken(env.directory(), tokenId, 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.Tree()->isEnabled(); }, kEventWaitMs));
    }
    w.done(0);
    EXPECT_EQ(w.Watcher().ExitCode(), 0);
}

// Another session adds a group, as another program would, while the page is logged in and the window
// stays in front: the watcher's next pass finds the same token, and the page reads its objects again.
TEST_F(TokenChangesTest, TheLoggedInTreeFollowsTheTokenWithoutTheWindowLeavingTheFront) {
    PutCertificate();
    OpenWithQuickWatcher();
    ListCertificates();
    auto* page = qobject_cast<CCertificates*>(window->Page(PageId::Certificates));
    // Written on a session of the process's own module, left open: finalising the module would end the
    // page's session and login with it.
    TokenContext other;
    ASSERT_EQ(OpenTokenSession(other), kSessionOpen);
    testpki::KeyPtr key = testpki::PoolRsaKey(1);
    EXPECT_EQ(testpki::PutCertificate(other.functionList, other.session,
                                      testpki::MakeCertificate(key.get(), "Second").get(), "{second}"),
              CKR_OK);
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->Tree()->topLevelItemCount() == 2; }, kEventWaitMs));
    EXPECT_EQ(page->m_loggedIn, 1);
}
