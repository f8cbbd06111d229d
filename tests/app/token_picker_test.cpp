// The token picker: with several tokens plugged in, the window lists them above the pages and every
// page works on the one chosen there; with one token nothing new shows. The tokens are checked by
// pkcs11-tool, a client of their own.
#include "pages/certificates_page.h"
#include "tests/app/app_fixture.h"
#include "tests/support/test_pki.h"
#include "tests/widgets/gui_test_support.h"
#include "widgets/message_box.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace apptest;
using namespace std::chrono_literals;

namespace {

constexpr char kSecondLabel[] = "Kho thứ hai";
constexpr char kSecondSerial[] = "SECOND0001";
constexpr char kOtherPin[] = "975310";
constexpr int kPinFields[] = {120, 121, 122}; // the change PIN page: current, new, confirmation
constexpr int kChangePinAccept = 123;
constexpr int kCertificatesPin = 130;
constexpr int kCertificatesLogin = 123;
// Long enough for a loaded machine; each wait ends as soon as its event is in.
constexpr int kEventWaitMs = 20000;

class TokenPickerTest : public WindowTest {
protected:
    ~TokenPickerTest() override {
        window.reset();
        ChooseTokenSlot(std::nullopt); // the choice is the process's; the next test starts on the first
    }

    std::string CreateSecond(bool plug = true) {
        softtoken::NewTokenSettings second = DemoTokenSettings();
        second.label = kSecondLabel;
        second.serial = kSecondSerial;
        second.slot = 1;
        second.plug = plug;
        return env.createToken(second);
    }

    // With a quick watcher, so that plugging is noticed at once.
    CTovrelDlg& OpenQuick() {
        window = std::make_unique<CTovrelDlg>(CTovrelDlg::Options{false, 5ms});
        EXPECT_TRUE(ShowActive(window.get()));
        return *window;
    }

    bool PickerShown() const { return !window->TokenPickerBar()->isHidden(); }

    QStringList Entries() const {
        QStringList entries;
        for (int i = 0; i < window->TokenPicker()->count(); ++i) {
            entries << window->TokenPicker()->itemText(i);
        }
        return entries;
    }

    static QString Entry(const char* label, const std::string& serial) {
        return KeyText(LangKey::kTokenPickerEntry)
            .arg(QString::fromUtf8(label), QString::fromStdString(serial));
    }

    // The next entry down, by keyboard, as a person picks it.
    void PickNext() { QTest::keyClick(window->TokenPicker(), Qt::Key_Down); }

    CCertificates* LogIn() {
        Select(KeyText(LangKey::kCertificatesEntry));
        auto* page = qobject_cast<CCertificates*>(window->Page(PageId::Certificates));
        page->ControlAs<QLineEdit>(kCertificatesPin)->setText(QString::fromLatin1(kUserPin));
        QTest::mouseClick(page->ControlAs<QPushButton>(kCertificatesLogin), Qt::LeftButton);
        EXPECT_EQ(page->m_loggedIn, 1);
        return page;
    }

    void ChangePin(const char* from, const char* to) {
        Select(KeyText(LangKey::kChangePinEntry));
        CTemplateDialog* page = window->Page(PageId::ChangePin);
        const char* texts[] = {from, to, to};
        for (int i = 0; i < 3; ++i) {
            page->ControlAs<QLineEdit>(kPinFields[i])->setText(QString::fromLatin1(texts[i]));
        }
        MessageBox::QueueAnswer(MessageBox::Answer::Ok);
        QTest::mouseClick(page->ControlAs<QPushButton>(kChangePinAccept), Qt::LeftButton);
        const std::vector<MessageBox::Shown> shown = MessageBox::TakeShown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, KeyText(LangKey::kPinChanged));
    }

    // The slot of the token with this serial number, as the middleware numbers it.
    CK_SLOT_ID SlotOf(const std::string& serial) {
        TokenContext context;
        const std::optional<std::vector<TokenSlot>> tokens = ListTokens(context);
        EXPECT_TRUE(tokens.has_value());
        for (const TokenSlot& token : tokens.value_or(std::vector<TokenSlot>{})) {
            if (token.serial == serial) {
                return token.slot;
            }
        }
        ADD_FAILURE() << "no token " << serial;
        return 0;
    }
};

TEST_F(TokenPickerTest, OneTokenShowsNoPicker) {
    CTovrelDlg& w = Open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.TokenPicker()->count() == 1; }, kEventWaitMs));
    EXPECT_FALSE(PickerShown());
    EXPECT_EQ(ChosenTokenSlot(), std::nullopt);
}

#ifdef IXA_PKCS11_TOOL
// Whether the token in `slot` takes `pin`, asked by another program.
bool TakesPin(CK_SLOT_ID slot, const char* pin) {
    std::string output;
    return testpki::Run(std::string(IXA_PKCS11_TOOL) + " --module " + IXA_SOFTTOKEN_CLIENT_MODULE +
                            " --slot " + std::to_string(slot) + " --login --pin " + pin + " -O 2>&1",
                        &output) == 0;
}

TEST_F(TokenPickerTest, ListsBothTokensAndThePagesActOnTheChosenOne) {
    CreateSecond();
    const CK_SLOT_ID first = SlotOf(tokenId);
    const CK_SLOT_ID second = SlotOf(kSecondSerial);
    CTovrelDlg& w = Open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return PickerShown(); }, kEventWaitMs)) << "the watcher's first report";
    EXPECT_EQ(Entries(), QStringList({Entry("Ixa Token Test", tokenId), Entry(kSecondLabel, kSecondSerial)}));
    EXPECT_EQ(w.TokenPicker()->currentIndex(), 0) << "the first token, as without a picker";

    // The certificates page's login belongs to the first token: picking the second ends it.
    CCertificates* certificates = LogIn();
    PickNext();
    EXPECT_EQ(ChosenTokenSlot(), second);
    EXPECT_EQ(certificates->m_loggedIn, 0);
    EXPECT_FALSE(certificates->ControlAs<QLineEdit>(kCertificatesPin)->isHidden()) << "the login view";

    ChangePin(kUserPin, kOtherPin);
    EXPECT_TRUE(TakesPin(second, kOtherPin));
    EXPECT_TRUE(TakesPin(first, kUserPin)) << "the other token keeps its PIN";
    EXPECT_FALSE(TakesPin(first, kOtherPin));
}

// The login is left on a page that is not on screen when the other token is picked: the page on screen
// still acts on the picked token, and the login page shows its login view when it comes back.
TEST_F(TokenPickerTest, APickAwayFromTheLoggedInPageMovesEveryPage) {
    CreateSecond();
    const CK_SLOT_ID first = SlotOf(tokenId);
    const CK_SLOT_ID second = SlotOf(kSecondSerial);
    CTovrelDlg& w = Open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return PickerShown(); }, kEventWaitMs));
    CCertificates* certificates = LogIn();
    Select(KeyText(LangKey::kChangePinEntry));
    PickNext();
    ASSERT_EQ(ChosenTokenSlot(), second);

    ChangePin(kUserPin, kOtherPin);
    EXPECT_TRUE(TakesPin(second, kOtherPin));
    EXPECT_TRUE(TakesPin(first, kUserPin));

    Select(KeyText(LangKey::kCertificatesEntry));
    EXPECT_EQ(certificates->m_loggedIn, 0);
    EXPECT_FALSE(certificates->ControlAs<QLineEdit>(kCertificatesPin)->isHidden());
    EXPECT_EQ(w.TokenPicker()->currentIndex(), 1);
}
#endif

TEST_F(TokenPickerTest, FollowsTokensPluggedAndPulled) {
    const std::string secondId = CreateSecond(/*plug=*/false);
    CTovrelDlg& w = OpenQuick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.TokenPicker()->count() == 1; }, kEventWaitMs));
    EXPECT_FALSE(PickerShown());

    softtoken::PlugToken(env.directory(), secondId, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return PickerShown(); }, kEventWaitMs));
    EXPECT_EQ(Entries().size(), 2);

    // The chosen token pulled out: the pages go back to the one left, and the picker goes.
    PickNext();
    EXPECT_EQ(ChosenTokenSlot(), SlotOf(kSecondSerial));
    softtoken::UnplugToken(env.directory(), secondId);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !PickerShown(); }, kEventWaitMs));
    EXPECT_EQ(ChosenTokenSlot(), std::nullopt);

    // Back again, it is listed, but not chosen by itself.
    softtoken::PlugToken(env.directory(), secondId, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return PickerShown(); }, kEventWaitMs));
    EXPECT_EQ(w.TokenPicker()->currentIndex(), 0);
    EXPECT_EQ(ChosenTokenSlot(), std::nullopt);

    // The first one pulled out while the second is chosen: the second stays chosen.
    PickNext();
    softtoken::UnplugToken(env.directory(), tokenId);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !PickerShown(); }, kEventWaitMs));
    EXPECT_EQ(ChosenTokenSlot(), SlotOf(kSecondSerial));
}

} // namespace
