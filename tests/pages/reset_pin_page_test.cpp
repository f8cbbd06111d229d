// The reset PIN page (CResetPIN) worked through its controls against the software token.
// Its texts, field colours and keys are checked with the other pages' in page_common_test.cpp.
#include "pages/change_pin_page.h"
#include "pages/reset_pin_page.h"
#include "tests/pages/page_fixture.h"
#include "token/operations.h"
#include "widgets/color_edit.h"

#include <QLineEdit>
#include <cstring>
#include <new>

namespace {

using pagetest::FailOnce;
using pagetest::kSoPin;
using pagetest::kUserPin;
using pagetest::NoFaults;
using pagetest::Text;
using Icon = MessageBox::Icon;

constexpr int kOk = 1;
constexpr int kSerialNumber = 1086;
constexpr int kSoPinField = 1081;
constexpr int kNewPin = 1082;
constexpr int kConfirmation = 1083;
// The success text is spelled out here instead of being looked up by a LangKey as the other
// messages are, so a change to the page's wording has to be repeated here.
constexpr char16_t kUnlocked[] = u"Mở khóa mã PIN thành công!";

// Holds one reset page per test, made on first use. Showing the page reads the token's serial
// number, so a test that needs that number calls CreateToken before anything that goes through
// Page() or Fill.
class ResetPinTest : public pagetest::PageTest {
protected:
    // Only the first call creates and shows the page. Later calls return the same one without
    // showing it again, so a test that needs a fresh show calls HidePage and ShowPage itself.
    CResetPIN* Page() {
        if (page_ == nullptr) {
            page_ = CreatePage<CResetPIN>();
            ShowPage(page_);
        }
        return page_;
    }

    void Fill(const QString& soPin, const QString& newPin, const QString& confirmation) {
        Type(Page(), kSoPinField, soPin);
        Type(Page(), kNewPin, newPin);
        Type(Page(), kConfirmation, confirmation);
    }

    // Locks the user PIN with wrong tries.
    void LockUserPin() {
        // The counter is read from the token again on each round: with the limit of 3 from
        // NewToken the loop runs at 3, 2 and 1. Any answer other than CKR_PIN_INCORRECT ends the
        // helper through the ASSERT instead of looping on.
        while (State().userTriesLeft > 0) {
            ASSERT_EQ(TryLogin(CKU_USER, "000000"), CKR_PIN_INCORRECT);
        }
    }

private:
    CResetPIN* page_ = nullptr;
};

TEST_F(ResetPinTest, TheSerialNumberIsAPlainReadOnlyField) {
    EXPECT_TRUE(Field(Page(), kSerialNumber)->isReadOnly());
    // qobject_cast gives null for an object that is not a CColorEdit, so null is the passing
    // result here.
    EXPECT_EQ(qobject_cast<CColorEdit*>(Field(Page(), kSerialNumber)), nullptr) << "a plain edit field";
}

TEST_F(ResetPinTest, ShowsAllSixteenCharactersOfTheSerialNumberBlanksIncluded) {
    CreateToken(); // serial 12345678, padded with eight blanks by the token
    EXPECT_EQ(FieldText(Page(), kSerialNumber), QStringLiteral("12345678        "));
    EXPECT_EQ(Field(Page(), kSerialNumber)->cursorPosition(), 0) << "the serial number shows from its start";
}

TEST_F(ResetPinTest, ShowsNoSerialNumberAndNoMessageWithoutAToken) {
    CreateToken();
    ShowPage(Page());
    // Makes sure the number was there first; otherwise the empty field at the end would prove
    // nothing.
    ASSERT_FALSE(FieldText(Page(), kSerialNumber).isEmpty());
    HidePage(Page());
    Unplug();
    ExpectNoBox([&] { ShowPage(Page()); });
    EXPECT_TRUE(FieldText(Page(), kSerialNumber).isEmpty());
}

TEST_F(ResetPinTest, ShowingAndHidingEmptyTheSoPinButKeepTheNewPin) {
    CreateToken();
    // The new PIN and its confirmation differ in the last digit, so the checks below would also
    // notice one field's text ending up in the other.
    Fill(kSoPin, "135792", "135793");
    HidePage(Page());
    EXPECT_TRUE(FieldText(Page(), kSoPinField).isEmpty()) << "emptied on hiding";
    // Typed while the page is hidden, so the field has something for showing to empty; after the
    // hide alone it would already be blank.
    Type(Page(), kSoPinField, kSoPin);
    ShowPage(Page());
    EXPECT_TRUE(FieldText(Page(), kSoPinField).isEmpty()) << "emptied on showing";
    EXPECT_EQ(FieldText(Page(), kNewPin), "135792");
    EXPECT_EQ(FieldText(Page(), kConfirmation), "135793");
}

TEST_F(ResetPinTest, UnblocksALockedUserPin) {
    CreateToken();
    LockUserPin();
    Fill(kSoPin, "135792", "135792");

    ExpectMessage(ExpectBox([&] { Click(Page(), kOk); }), Page(), QString::fromUtf16(kUnlocked),
                  Icon::Information);

    EXPECT_EQ(FieldText(Page(), kSoPinField), kSoPin) << "the SO PIN stays";
    EXPECT_TRUE(FieldText(Page(), kNewPin).isEmpty());
    EXPECT_TRUE(FieldText(Page(), kConfirmation).isEmpty());
    // Checked before TryLogin, which ends whatever login the application holds and would hide an
    // SO left logged in.
    EXPECT_EQ(SessionState(), static_cast<long>(CKS_RW_PUBLIC_SESSION)) << "the SO must not stay logged in";
    EXPECT_EQ(TryLogin(CKU_USER, "135792"), CKR_OK);
    EXPECT_EQ(State().userTriesLeft, 3u);
}

// The user's own login (the certificates page's) ends before the SO logs in.
TEST_F(ResetPinTest, EndsTheUsersLoginBeforeTheSoLogsIn) {
    CreateToken();
    TokenContext certificates;
    ASSERT_EQ(OpenTokenSession(certificates), kSessionOpen);
    // In PKCS #11 a login holds for all the application's sessions with the token, and an SO login
    // is refused while the user is logged in. The page can therefore only succeed here by ending
    // this login first.
    ASSERT_EQ(LoginUser(certificates, u"246813"), kStatusOk);

    Fill(kSoPin, "135792", "135792");
    ExpectMessage(ExpectBox([&] { Click(Page(), kOk); }), Page(), QString::fromUtf16(kUnlocked),
                  Icon::Information);
    EXPECT_EQ(TryLogin(CKU_USER, "135792"), CKR_OK);
}

// Left logged in, the SO would have the change PIN page's next command check the user's current PIN
// against the SO PIN, costing the SO a try each time.
TEST_F(ResetPinTest, LeavesTheChangePinPageToChangeTheUserPin) {
    CreateToken();
    Fill(kSoPin, "135792", "135792");
    ExpectBox([&] { Click(Page(), kOk); });

    auto* pinPage = CreatePage<CPinCode>();
    ShowPage(pinPage);
    // 120, 121 and 122 are the change PIN page's current PIN, new PIN and confirmation, and 123
    // its accept button. The current PIN is the one the reset has just set.
    Type(pinPage, 120, "135792");
    Type(pinPage, 121, "975310");
    Type(pinPage, 122, "975310");
    ExpectMessage(ExpectBox([&] { Click(pinPage, 123); }), pinPage, Text(LangKey::kPinChanged),
                  Icon::Information);

    // Still the full SO limit of NewToken; a single check against the SO PIN would have left 4.
    EXPECT_EQ(State().soTriesLeft, 5u);
    EXPECT_EQ(TryLogin(CKU_USER, "975310"), CKR_OK);
    EXPECT_EQ(TryLogin(CKU_SO, kSoPin), CKR_OK);
}

// Stands for a failure deep inside the command, such as memory running out.
void ThrowOnInitPin(const char* entry) {
    // The hook is handed the name of the entry being called, so everything up to C_InitPIN, the SO
    // login included, runs normally before the exception.
    if (std::strcmp(entry, "C_InitPIN") == 0) {
        throw std::bad_alloc();
    }
}

// The rows of kFailures fill these members by position, so a member added or moved here means
// changing every row.
struct FailureRow {
    const char* name;
    softtoken::NewTokenSettings tokenSettings;
    bool plugged;
    pagetest::Faults faults;
    QString soPin, newPin, confirmation;
    // A function, so the text is looked up when the test runs and not while the static table is
    // being built.
    std::function<QString()> message; // empty: no box
    Icon icon;
    unsigned initPinCalls; // how far the command got
};

// GoogleTest finds this overload through the argument's type and uses it to name the row in
// failure output, where it would otherwise dump the struct's bytes.
void PrintTo(const FailureRow& row, std::ostream* os) {
    *os << row.name;
}

softtoken::NewTokenSettings WithSoTries(unsigned tries) {
    softtoken::NewTokenSettings tokenSettings = pagetest::NewToken();
    tokenSettings.soMaxTries = tries;
    return tokenSettings;
}

// ResetPinTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ResetPinFailureTest : public ResetPinTest, public ::testing::WithParamInterface<FailureRow> {};

// Every refusal keeps the three PIN fields as typed.
TEST_P(ResetPinFailureTest, ShowsItsMessageAndKeepsTheFields) {
    const FailureRow& row = GetParam();
    CreateToken(row.tokenSettings);
    // Shown before the token is unplugged or a fault is set, because showing the page reads the
    // token too and could use up a one-time fault meant for the click.
    Page();
    if (!row.plugged) {
        Unplug();
    }
    row.faults(wrap);
    Fill(row.soPin, row.newPin, row.confirmation);

    if (row.message) {
        ExpectMessage(ExpectBox([&] { Click(Page(), kOk); }), Page(), row.message(), row.icon);
    } else {
        ExpectNoBox([&] { Click(Page(), kOk); });
    }
    // Ends a row's hook here, so it cannot act on the checks that follow.
    wrap.setHooks(nullptr, nullptr);

    EXPECT_EQ(FieldText(Page(), kSoPinField), row.soPin);
    EXPECT_EQ(FieldText(Page(), kNewPin), row.newPin);
    EXPECT_EQ(FieldText(Page(), kConfirmation), row.confirmation);
    EXPECT_EQ(wrap.calls("C_InitPIN"), row.initPinCalls);
    EXPECT_TRUE(Page()->isVisible());
    if (row.plugged) {
        EXPECT_EQ(SessionState(), static_cast<long>(CKS_RW_PUBLIC_SESSION))
            << "no login outlives the command";
        // The PIN comes from the row because WithLimits tokens have "2468" and the others
        // "246813".
        EXPECT_EQ(TryLogin(CKU_USER, row.tokenSettings.userPin), CKR_OK) << "the user PIN stays as it was";
    }
}

// With limits of 4 to 8, "So-246800" has 9 characters and "135" has 3. ConfirmationTooLong also
// differs from its new PIN yet expects the length text, so lengths are checked before equality.
// One wrong SO PIN takes 5 tries to 4, and a limit of 1 to 0, which gives the locked message
// instead. A refusal by C_InitPIN shows no box, while an exception from it shows kUnblockFailed.
const FailureRow kFailures[] = {
    {"NoToken", pagetest::NewToken(), false, NoFaults(), kSoPin, "135792", "135792",
     [] { return Text(LangKey::kNoToken); }, Icon::Error, 0},
    {"NoSession", pagetest::NewToken(), true, FailOnce("C_OpenSession", CKR_DEVICE_ERROR), kSoPin, "135792",
     "135792", [] { return Text(LangKey::kNoToken); }, Icon::Error, 0},
    {"NoTokenInfo", pagetest::NewToken(), true, FailOnce("C_GetTokenInfo", CKR_DEVICE_ERROR), kSoPin,
     "135792", "135792", [] { return Text(LangKey::kNoToken); }, Icon::Error, 0},
    {"SoPinTooLong", pagetest::WithLimits(4, 8), true, NoFaults(), "So-246800", "1357", "1357",
     [] { return pagetest::LengthText(4, 8); }, Icon::Warning, 0},
    {"NewPinTooShort", pagetest::WithLimits(4, 8), true, NoFaults(), "So-2468", "135", "135",
     [] { return pagetest::LengthText(4, 8); }, Icon::Warning, 0},
    {"ConfirmationTooLong", pagetest::WithLimits(4, 8), true, NoFaults(), "So-2468", "1357", "135791357",
     [] { return pagetest::LengthText(4, 8); }, Icon::Warning, 0},
    {"ConfirmationDiffers", pagetest::NewToken(), true, NoFaults(), kSoPin, "135792", "135793",
     [] { return Text(LangKey::kPinMismatch); }, Icon::Warning, 0},
    {"WrongSoPinTriesLeft", pagetest::NewToken(), true, NoFaults(), "So-Pin#0000", "135792", "135792",
     [] { return Text(LangKey::kWrongSoPinTriesLeft, 4); }, Icon::Error, 0},
    {"WrongSoPinCountersUnreadable", pagetest::NewToken(), true,
     FailOnce("E_GetPinCounters", CKR_DEVICE_ERROR), "So-Pin#0000", "135792", "135792", nullptr, Icon::None,
     0},
    {"WrongSoPinNowLocked", WithSoTries(1), true, NoFaults(), "So-Pin#0000", "135792", "135792",
     [] { return Text(LangKey::kPinLocked); }, Icon::Information, 0},
    {"NewPinRefused", pagetest::NewToken(), true, FailOnce("C_InitPIN", CKR_PIN_INVALID), kSoPin, "135792",
     "135792", nullptr, Icon::None, 1},
    {"UnexpectedFailure", pagetest::NewToken(), true,
     [](testsupport::FaultWrap& wrap) { wrap.setHooks(ThrowOnInitPin, nullptr); }, kSoPin, "135792", "135792",
     [] { return Text(LangKey::kUnblockFailed); }, Icon::Error, 1},
    {"VietnameseLetter", pagetest::NewToken(), true, NoFaults(), kSoPin, QStringLiteral(u"mậtkhẩu"),
     QStringLiteral(u"mậtkhẩu"), [] { return pagetest::Text(LangKey::kPinCharacters); }, Icon::Warning, 0},
};

// The row names become part of the test names, so they must be unique and made of plain letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Table, ResetPinFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The SO login has already succeeded when C_InitPIN is refused, so the logout has to happen on
// this path as well as after a success.
TEST_F(ResetPinTest, ANewPinTheTokenRefusesEndsTheSoLoginToo) {
    CreateToken();
    wrap.fail("C_InitPIN", 1, CKR_PIN_INVALID);
    Fill(kSoPin, "135792", "135792");
    ExpectNoBox([&] { Click(Page(), kOk); });
    EXPECT_EQ(SessionState(), static_cast<long>(CKS_RW_PUBLIC_SESSION));
}

TEST_F(ResetPinTest, IgnoresCloseRequests) {
    // QWidget::close returns false when the widget ignores the close event; an accepted one would
    // hide the page inside its area.
    EXPECT_FALSE(Page()->close());
    EXPECT_TRUE(Page()->isVisible());
}

} // namespace
