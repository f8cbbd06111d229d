// The fixture of the page suites: one software token per test behind the fault wrapper, the page
// under test inside a page area the way the main window holds it, and helpers that work the page as a
// person would (type into a field, click a button, press Enter or Escape) and read back the message
// boxes it showed.
//
// The programs' main() (tests/widgets/gui_test_main.cpp) makes the QApplication offscreen, gives the run a
// temporary directory of its own, puts MessageBox into test mode and fails a test that shows a box it
// did not expect (see Expect*) or leaves an expected one unshown.
//
//     class ChangePinTest : public pagetest::PageTest {};
//     TEST_F(ChangePinTest, ChangesThePin) {
//         CreateToken(pagetest::NewToken());
//         auto* page = CreatePage<CPinCode>();
//         Type(page, 120, pagetest::kUserPin);
//         ...
//         const auto box = ExpectBox([&] { Click(page, 123); });
//         ExpectMessage(box, page, pagetest::Text(LangKey::kPinChanged), MessageBox::Icon::Information);
//     }
#pragma once

#include "pages/entry_fields.h"
#include "pages/page_messages.h"
#include "pages/page_texts.h"
#include "tests/support/token_environment.h"
#include "widgets/message_box.h"
#include "widgets/template_dialog.h"

#include <QString>
#include <QWidget>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

class QLabel;
class QLineEdit;

// Texts in failure messages as text, not as a list of characters.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace pagetest {

inline constexpr char kUserPin[] = "246813";
inline constexpr char kSoPin[] = "So-Pin#2468";
inline constexpr char kSerial[] = "12345678";

// A token with the PINs above, an SO retry limit of 5, a user retry limit of 3, PINs of 4 to 16
// characters and the serial number above; change what a test needs.
softtoken::NewTokenSettings NewToken();
// NewToken() with PINs of minLen to maxLen characters, the user PIN "2468" and the SO PIN "So-2468", short
// enough for tight limits.
softtoken::NewTokenSettings WithLimits(unsigned minLen, unsigned maxLen);

// The text of a key, as the pages look it up.
QString Text(LangKey key);
// The text of a key followed at once by a number, as the pages show tries left.
QString Text(LangKey key, unsigned number);
// The PIN length message: the text of LangKey::kPinLength with its two "%u" filled with the limits, in
// order.
QString LengthText(unsigned minLen, unsigned maxLen);

// A label of 32 wide letters, the widest a token holds.
inline constexpr char kWideLabel[] = "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW";

// Checks that `label` shows `text`, reaches across its group box `frame` up to the frame's inner margin,
// and has the whole text as its tooltip exactly when the text is wider than the label.
void ExpectWholeText(const QLabel* label, const QWidget* frame, const QString& text);

// Faults a table row sets up in the wrapper before the page runs its command.
using Faults = std::function<void(testsupport::FaultWrap&)>;
Faults NoFaults();
// The next call of `entry` answers `rv` without reaching the token.
Faults FailOnce(const char* entry, CK_RV rv);

// What a check of the token's state reports, without changing the login state the pages left.
struct TokenState {
    std::string label;
    unsigned soTriesLeft = 0;
    unsigned userTriesLeft = 0;
    unsigned soMaxTries = 0;
    unsigned userMaxTries = 0;
};

class PageTest : public ::testing::Test {
protected:
    PageTest();
    ~PageTest() override;

    void SetUp() override;

    // Creates and plugs a token; returns its id (also kept in tokenId).
    std::string CreateToken(const softtoken::NewTokenSettings& tokenSettings = NewToken());
    void Unplug();

    // Creates the page as the main window does: a hidden child of the page area, moved to fill it.
    template <class Page> Page* CreatePage() {
        auto* page = new Page(area_.get());
        Place(page);
        return page;
    }
    // Shows or hides the page as the main window's navigation does.
    void ShowPage(QWidget* page);
    void HidePage(QWidget* page);
    QWidget* Area() const { return area_.get(); }

    // For a 32-letter wide label and a short one in turn: makes a token with it, shows a page made by
    // `show` and checks the label control `labelId` in the frame `frameId` (ExpectWholeText).
    void ExpectLabelsShownWhole(const std::function<CTemplateDialog*()>& show, int labelId, int frameId);

    // The edit field with this id.
    static QLineEdit* Field(const CTemplateDialog* page, int id);
    static QString FieldText(const CTemplateDialog* page, int id);
    // Empties the field, gives it the focus and types `text` one character at a time with key events,
    // so Vietnamese letters work as well as ASCII.
    static void Type(const CTemplateDialog* page, int id, const QString& text);
    // A mouse click on the push button with this id.
    static void Click(const CTemplateDialog* page, int id);
    // Makes the page area's window the active one, so focus changes reach the fields as they do on
    // screen. False when the platform would not activate it.
    bool Activate();
    // The key as typed into the control with this id (which gets the focus first).
    static void PressKey(const CTemplateDialog* page, int id, Qt::Key key);

    // Runs `action`, which must show exactly one message box, answers it with OK and returns it.
    MessageBox::Shown ExpectBox(const std::function<void()>& action);
    // Runs `action`, which must show no message box.
    void ExpectNoBox(const std::function<void()>& action);
    // Checks a box against what the pages always show: the page as owner, the caption of
    // LangKey::kMessageCaption and a single OK button, with this text and icon.
    static void ExpectMessage(const MessageBox::Shown& box, const QWidget* page, const QString& text,
                              MessageBox::Icon icon);

    // Whether the PIN logs the user (or the SO) in, checked on a session of its own and logged out
    // afterwards. A wrong PIN costs a try, as for anyone. Ends whatever login the application held.
    CK_RV TryLogin(CK_USER_TYPE user, std::string_view pin);
    // The session state a new session sees (CKS_RW_PUBLIC_SESSION when nobody is logged in); -1 when
    // no session can be opened.
    long SessionState();
    // Tries, limits and label of the test's token, read from the token directory.
    TokenState State() const;

    testsupport::SoftTokenEnvironment env;
    testsupport::FaultWrap& wrap;
    std::string tokenId;

private:
    void Place(QWidget* page);
    CK_SESSION_HANDLE ProbeSession();

    std::unique_ptr<QWidget> area_;
};

} // namespace pagetest
