/*
 * Puts software tokens in a test environment, drives the token pages as a user would and checks
 * what came of it. A test creates a token with known settings, shows a page inside a shared area
 * widget, then types, clicks or presses keys in controls found by number. Message boxes are caught
 * around each action, while the token is examined either through its directory or through a
 * separate PKCS#11 session. Unplug and State act on the token created last, so CreateToken has to
 * come first.
 */
#include "tests/pages/page_fixture.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <stdexcept>

namespace pagetest {

softtoken::NewTokenSettings NewToken() {
    softtoken::NewTokenSettings tokenSettings;
    tokenSettings.label = "Ixa Token Test";
    tokenSettings.soPin = kSoPin;
    tokenSettings.userPin = kUserPin;
    tokenSettings.soMaxTries = 5;
    tokenSettings.userMaxTries = 3;
    tokenSettings.minPinLen = 4;
    tokenSettings.maxPinLen = 16;
    tokenSettings.serial = kSerial;
    return tokenSettings;
}

// The two PINs have 4 and 7 characters, so both fit limits such as 4 to 8; a minimum above 4 or a
// maximum below 7 leaves one of them outside.
softtoken::NewTokenSettings WithLimits(unsigned minLen, unsigned maxLen) {
    softtoken::NewTokenSettings tokenSettings = NewToken();
    tokenSettings.minPinLen = minLen;
    tokenSettings.maxPinLen = maxLen;
    tokenSettings.userPin = "2468";
    tokenSettings.soPin = "So-2468";
    return tokenSettings;
}

QString Text(LangKey key) {
    const QString text = PageText(key);
    // A missing key would let a page showing nothing pass for one showing the right text.
    EXPECT_FALSE(text.isEmpty()) << "the language file has no text for key " << KeyNumber(key);
    return text;
}

void ExpectWholeText(const QLabel* label, const QWidget* frame, const QString& text) {
    EXPECT_EQ(label->text(), text);
    const QRect field = label->geometry();
    // A label's geometry is in its parent's coordinates and contentsRect in the frame's own.
    // Moving the latter by the frame's position makes them comparable, provided label and frame
    // have the same parent.
    const QRect inside = frame->contentsRect().translated(frame->pos());
    EXPECT_TRUE(inside.contains(field)) << "the label leaves its frame";
    // The gap allowed on the right is the frame's left border plus one pixel: with a border of 1,
    // at most 2 pixels.
    EXPECT_LE(inside.right() - field.right(), frame->contentsRect().left() + 1)
        << "room left beside the label";
    // The tooltip must carry the full text exactly when the label is too narrow for it, and be
    // empty otherwise.
    const bool fits = label->fontMetrics().horizontalAdvance(text) <= label->contentsRect().width();
    EXPECT_EQ(label->toolTip(), fits ? QString() : text);
}

// The number follows the text directly, so any space between them must come from the language
// file.
QString Text(LangKey key, unsigned number) {
    return Text(key) + QString::number(number);
}

// The first %u takes the minimum and the second the maximum. With fewer than two placeholders the
// failure is recorded and the text comes back unfilled.
QString LengthText(unsigned minLen, unsigned maxLen) {
    QString text = Text(LangKey::kPinLength);
    const QString placeholder = QStringLiteral("%u");
    const qsizetype first = text.indexOf(placeholder);
    const qsizetype second = text.indexOf(placeholder, first + placeholder.size());
    EXPECT_TRUE(first >= 0 && second > first) << "the length text must hold two %u: " << text.toStdString();
    if (first < 0 || second < 0) {
        return text;
    }
    // The later placeholder goes first: putting "4" for the first %u would shorten the text by one
    // and make the offset in second wrong.
    text.replace(second, placeholder.size(), QString::number(maxLen));
    text.replace(first, placeholder.size(), QString::number(minLen));
    return text;
}

Faults NoFaults() {
    return [](testsupport::FaultWrap&) {};
}

// The lambda keeps the pointer, not a copy of the name, so entry must outlive it, as a string
// literal does. Nothing is set to fail until the returned function is run on a wrap.
Faults FailOnce(const char* entry, CK_RV rv) {
    return [entry, rv](testsupport::FaultWrap& wrap) { wrap.fail(entry, 1, rv); };
}

PageTest::PageTest() : wrap(env.wrap()), area_(std::make_unique<QWidget>()) {
    // The main window's page area is 282 by 175 dialog units; these pixels are near enough.
    area_->resize(480, 300);
    // Qt counts a child widget as visible only while its ancestors are shown too.
    area_->show();
}

PageTest::~PageTest() {
    area_.reset(); // the pages go before the token environment finalises the middleware
}

// A fatal failure here makes GoogleTest skip the test body, whereas the check inside Text only
// records a failure and goes on.
void PageTest::SetUp() {
    // Every comparison of texts below would pass on empty texts: make sure the language file is there.
    ASSERT_FALSE(Text(LangKey::kMessageCaption).isEmpty())
        << "the language file lang/quvex_VN.lng was not found beside the test";
}

std::string PageTest::CreateToken(const softtoken::NewTokenSettings& tokenSettings) {
    tokenId = env.createToken(tokenSettings);
    return tokenId;
}

void PageTest::Unplug() {
    softtoken::UnplugToken(env.directory(), tokenId);
}

void PageTest::Place(QWidget* page) {
    page->setGeometry(area_->rect());
}

void PageTest::ShowPage(QWidget* page) {
    page->show();
}

void PageTest::HidePage(QWidget* page) {
    page->hide();
}

// Runs once with a wide label and once with a short one, covering both tooltip cases. show must
// return a new page each time, because it is deleted here; the token is unplugged after that,
// before the next one is created.
void PageTest::ExpectLabelsShownWhole(const std::function<CTemplateDialog*()>& show, int labelId,
                                      int frameId) {
    for (const char* label : {kWideLabel, "Ixa"}) {
        SCOPED_TRACE(label);
        softtoken::NewTokenSettings tokenSettings = NewToken();
        tokenSettings.label = label;
        tokenSettings.serial.clear();
        CreateToken(tokenSettings);
        CTemplateDialog* page = show();
        ExpectWholeText(page->ControlAs<QLabel>(labelId), page->Control(frameId), QString::fromLatin1(label));
        delete page;
        Unplug();
    }
}

// Throws rather than returning null, so a wrong number fails the test with that number instead of
// crashing it.
QLineEdit* PageTest::Field(const CTemplateDialog* page, int id) {
    auto* field = page->ControlAs<QLineEdit>(id);
    if (field == nullptr) {
        throw std::logic_error("no edit field " + std::to_string(id));
    }
    return field;
}

QString PageTest::FieldText(const CTemplateDialog* page, int id) {
    return Field(page, id)->text();
}

// Replaces what the field held. Each letter passes through the field's key handling, and sendEvent
// returns only after the event is handled, so the text is complete on return.
void PageTest::Type(const CTemplateDialog* page, int id, const QString& text) {
    QLineEdit* field = Field(page, id);
    field->setText(QString());
    field->setFocus();
    for (QChar c : text) {
        // QTest::keyClicks asserts on non-ASCII text in Debian's Qt; plain events carry any letter.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
        QApplication::sendEvent(field, &release);
    }
}

void PageTest::Click(const CTemplateDialog* page, int id) {
    auto* button = page->ControlAs<QPushButton>(id);
    if (button == nullptr) {
        throw std::logic_error("no push button " + std::to_string(id));
    }
    QTest::mouseClick(button, Qt::LeftButton);
}

// A widget gets the keyboard focus only in the active window, so tests that check focus call this
// first. Returns false if the window is not active before the wait times out.
bool PageTest::Activate() {
    QWidget* window = area_->window();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    return QTest::qWaitForWindowActive(window);
}

void PageTest::PressKey(const CTemplateDialog* page, int id, Qt::Key key) {
    QWidget* control = page->Control(id);
    if (control == nullptr) {
        throw std::logic_error("no control " + std::to_string(id));
    }
    control->setFocus();
    QTest::keyClick(control, key);
}

MessageBox::Shown PageTest::ExpectBox(const std::function<void()>& action) {
    MessageBox::TakeShown();
    MessageBox::QueueAnswer(MessageBox::Answer::Ok);
    action();
    std::vector<MessageBox::Shown> shown = MessageBox::TakeShown();
    // With no box the queued Ok would still be waiting and could answer a box of a later action,
    // hence the reset below.
    if (shown.size() != 1) {
        ADD_FAILURE() << "expected one message box, got " << shown.size();
        MessageBox::ResetTestState(); // drops the unused answer, already reported here
        return {};
    }
    return shown.front();
}

void PageTest::ExpectNoBox(const std::function<void()>& action) {
    MessageBox::TakeShown();
    action();
    for (const MessageBox::Shown& box : MessageBox::TakeShown()) {
        ADD_FAILURE() << "unexpected message box " << MessageBox::Describe(box).toStdString();
    }
}

void PageTest::ExpectMessage(const MessageBox::Shown& box, const QWidget* page, const QString& text,
                             MessageBox::Icon icon) {
    EXPECT_EQ(box.text, text);
    EXPECT_EQ(box.caption, Text(LangKey::kMessageCaption));
    // The std::string makes this a comparison of the names' characters, and a failure prints
    // names.
    EXPECT_EQ(ToString(box.icon), std::string(ToString(icon)));
    EXPECT_EQ(box.buttons, MessageBox::Buttons::Ok);
    EXPECT_EQ(box.ownerAtShow, page);
}

// A session of its own on the first token, for checks that go around the pages; 0 when none opens.
CK_SESSION_HANDLE PageTest::ProbeSession() {
    CK_FUNCTION_LIST* f = env.functions();
    CK_SLOT_ID slotIds[16];
    // Goes in as the array's capacity and comes back as the number of slots; more than 16 makes
    // the call fail and the result 0.
    CK_ULONG count = 16;
    CK_SESSION_HANDLE session = 0;
    if (f == nullptr) {
        return 0;
    }
    // The pages may not have reached the middleware yet; the library then is not initialised.
    const CK_RV initialised = f->C_Initialize(nullptr);
    if ((initialised != CKR_OK && initialised != CKR_CRYPTOKI_ALREADY_INITIALIZED) ||
        f->C_GetSlotList(CK_TRUE, slotIds, &count) != CKR_OK || count == 0 ||
        f->C_OpenSession(slotIds[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
            CKR_OK) {
        return 0;
    }
    return session;
}

// PKCS#11 shares the login among an application's sessions on a token. A login left by a page
// would make C_Login fail whatever the PIN, so it is ended first, and the page's login is gone
// afterwards.
CK_RV PageTest::TryLogin(CK_USER_TYPE user, std::string_view pin) {
    const CK_SESSION_HANDLE session = ProbeSession();
    if (session == 0) {
        return CKR_GENERAL_ERROR;
    }
    CK_FUNCTION_LIST* f = env.functions();
    f->C_Logout(session);
    std::string bytes(pin);
    const CK_RV rv = f->C_Login(session, user, reinterpret_cast<CK_UTF8CHAR*>(bytes.data()), bytes.size());
    f->C_Logout(session);
    f->C_CloseSession(session);
    return rv;
}

// Because the login is shared, the new session reports the one the pages left. There is no logout
// here, unlike TryLogin; -1 means no session or no answer.
long PageTest::SessionState() {
    const CK_SESSION_HANDLE session = ProbeSession();
    if (session == 0) {
        return -1;
    }
    CK_FUNCTION_LIST* f = env.functions();
    CK_SESSION_INFO info{};
    const CK_RV rv = f->C_GetSessionInfo(session, &info);
    f->C_CloseSession(session);
    return rv == CKR_OK ? static_cast<long>(info.state) : -1;
}

// Reads the token from the directory without opening a session, so the login stays as it was.
TokenState PageTest::State() const {
    for (const softtoken::TokenSummary& token : softtoken::ListTokens(env.directory())) {
        if (token.id == tokenId) {
            return {token.label, token.soTriesLeft, token.userTriesLeft, token.soMaxTries,
                    token.userMaxTries};
        }
    }
    ADD_FAILURE() << "no token " << tokenId;
    return {};
}

} // namespace pagetest
