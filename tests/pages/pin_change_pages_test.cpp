// The change PIN page (CPinCode) and the change SO PIN page (CChangeSOPIN) worked through their controls
// against the software token. What the two share runs on both; the rows of one table say where they differ.
// Their texts, field colours and keys are in page_common_test.cpp with the other pages'.
#include "pages/change_pin_page.h"
#include "pages/change_so_pin_page.h"
#include "tests/pages/page_fixture.h"
#include "token/operations.h"

namespace {

using pagetest::FailOnce;
using pagetest::kSoPin;
using pagetest::kUserPin;
using pagetest::LengthText;
using pagetest::NoFaults;
using pagetest::Text;
using pagetest::WithLimits;
using Icon = MessageBox::Icon;

constexpr int kCurrentPin = 120;
constexpr int kNewPin = 121;
constexpr int kConfirmation = 122;
constexpr int kAccept = 123;
constexpr char kNewSoPin[] = "New-So-1357";

class PinPageTest;

// One of the two pages: how to make it, and whose PIN it changes.
struct PinPage {
    const char* name;
    CPinChangePage* (PinPageTest::*create)();
    CK_USER_TYPE user;  // whose PIN the page changes
    const char* pin;    // that PIN on a token made by pagetest::NewToken()
    const char* newPin; // a new PIN the token takes
    LangKey doneKey;
};

void PrintTo(const PinPage* page, std::ostream* os) {
    *os << page->name;
}

class PinPageTest : public pagetest::PageTest {
public:
    template <class Page> CPinChangePage* Make() { return CreatePage<Page>(); }

protected:
    CPinChangePage* Page(const PinPage& kind) {
        if (page_ == nullptr) {
            page_ = (this->*kind.create)();
            ShowPage(page_);
        }
        return page_;
    }

    void Fill(const QString& current, const QString& newPin, const QString& confirmation) {
        Type(page_, kCurrentPin, current);
        Type(page_, kNewPin, newPin);
        Type(page_, kConfirmation, confirmation);
    }

    bool FieldsEmpty() {
        return FieldText(page_, kCurrentPin).isEmpty() && FieldText(page_, kNewPin).isEmpty() &&
               FieldText(page_, kConfirmation).isEmpty();
    }

    // The page's flag for the main window; only the change PIN page has one.
    std::uint32_t* Flag() {
        auto* page = dynamic_cast<CPinCode*>(page_);
        return page != nullptr ? &page->m_tokenChanged : nullptr;
    }

private:
    CPinChangePage* page_ = nullptr;
};

const PinPage kUserPage{
    .name = "ChangePin",
    .create = &PinPageTest::Make<CPinCode>,
    .user = CKU_USER,
    .pin = kUserPin,
    .newPin = "135792",
    .doneKey = LangKey::kPinChanged,
};
const PinPage kSoPage{
    .name = "ChangeSoPin",
    .create = &PinPageTest::Make<CChangeSOPIN>,
    .user = CKU_SO,
    .pin = kSoPin,
    .newPin = kNewSoPin,
    .doneKey = LangKey::kSoPinChanged,
};

class BothPagesTest : public PinPageTest, public ::testing::WithParamInterface<const PinPage*> {
protected:
    const PinPage& Kind() const { return *GetParam(); }
    CPinChangePage* Page() { return PinPageTest::Page(Kind()); }
};

TEST_P(BothPagesTest, ChangesItsPinAndLeavesTheOtherAsItWas) {
    CreateToken();
    Page();
    Fill(Kind().pin, Kind().newPin, Kind().newPin);

    ExpectMessage(ExpectBox([&] { Click(Page(), kAccept); }), Page(), Text(Kind().doneKey),
                  Icon::Information);

    EXPECT_TRUE(FieldsEmpty());
    EXPECT_EQ(SessionState(), static_cast<long>(CKS_RW_PUBLIC_SESSION)) << "nobody stays logged in";
    EXPECT_EQ(TryLogin(Kind().user, Kind().newPin), CKR_OK);
    const bool user = Kind().user == CKU_USER;
    EXPECT_EQ(TryLogin(user ? CKU_SO : CKU_USER, user ? kSoPin : kUserPin), CKR_OK) << "the other PIN stays";
}

// The token takes 8-bit text: the letters of Latin-1 reach it, diacritics and all.
TEST_P(BothPagesTest, TakesLatinOneLettersThroughToTheToken) {
    CreateToken();
    Page();
    const QString pin = QStringLiteral(u"àéêò12");
    Fill(Kind().pin, pin, pin);
    ExpectMessage(ExpectBox([&] { Click(Page(), kAccept); }), Page(), Text(Kind().doneKey),
                  Icon::Information);
    EXPECT_EQ(TryLogin(Kind().user, pin.toLatin1().toStdString()), CKR_OK);
}

TEST_P(BothPagesTest, KeepsTheFieldsWhileHidden) {
    Page();
    Fill(Kind().pin, Kind().newPin, "Other-135793");
    HidePage(Page());
    ShowPage(Page());
    EXPECT_EQ(FieldText(Page(), kCurrentPin), Kind().pin);
    EXPECT_EQ(FieldText(Page(), kConfirmation), "Other-135793");
}

INSTANTIATE_TEST_SUITE_P(Pages, BothPagesTest, ::testing::Values(&kUserPage, &kSoPage),
                         [](const auto& info) { return std::string(info.param->name); });

// One row of the failure table: the page, the token's set-up, what is typed and what the page must do.
struct FailureRow {
    const char* name;
    const PinPage* page;
    softtoken::NewTokenSettings tokenSettings;
    bool plugged;
    pagetest::Faults faults;
    QString current, newPin, confirmation;
    std::function<QString()> message; // empty: no box
    Icon icon;
    bool emptied;
    std::uint32_t flagAfter; // change PIN page only: the flag is 1 before the command
    unsigned setPinCalls;
};

void PrintTo(const FailureRow& row, std::ostream* os) {
    *os << row.name;
}

softtoken::NewTokenSettings WithTries(unsigned user, unsigned so) {
    softtoken::NewTokenSettings tokenSettings = pagetest::NewToken();
    tokenSettings.userMaxTries = user;
    tokenSettings.soMaxTries = so;
    return tokenSettings;
}

class PinPageFailureTest : public PinPageTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(PinPageFailureTest, ShowsItsMessageAndEmptiesTheFieldsOnlyAfterTheTokenRefused) {
    const FailureRow& row = GetParam();
    CreateToken(row.tokenSettings);
    if (!row.plugged) {
        Unplug();
    }
    row.faults(wrap);
    CPinChangePage* page = Page(*row.page);
    if (Flag() != nullptr) {
        *Flag() = 1;
    }
    Fill(row.current, row.newPin, row.confirmation);

    if (row.message) {
        ExpectMessage(ExpectBox([&] { Click(page, kAccept); }), page, row.message(), row.icon);
    } else {
        ExpectNoBox([&] { Click(page, kAccept); });
    }

    EXPECT_EQ(FieldsEmpty(), row.emptied);
    if (!row.emptied) {
        EXPECT_EQ(FieldText(page, kCurrentPin), row.current);
        EXPECT_EQ(FieldText(page, kNewPin), row.newPin);
        EXPECT_EQ(FieldText(page, kConfirmation), row.confirmation);
    }
    if (Flag() != nullptr) {
        EXPECT_EQ(*Flag(), row.flagAfter);
    }
    EXPECT_EQ(wrap.calls("C_SetPIN"), row.setPinCalls);
    const bool user = row.page->user == CKU_USER;
    if (row.plugged && (user ? State().userTriesLeft : State().soTriesLeft) > 0) {
        EXPECT_EQ(TryLogin(row.page->user, user ? row.tokenSettings.userPin : row.tokenSettings.soPin),
                  CKR_OK)
            << "the PIN stays as it was";
    }
}

const PinPage* const kUser = &kUserPage;
const PinPage* const kSo = &kSoPage;

const FailureRow kFailures[] = {
    {"NoToken", kUser, pagetest::NewToken(), false, NoFaults(), kUserPin, "135792", "135792",
     [] { return Text(LangKey::kNoToken); }, Icon::Error, false, 1, 0},
    {"SoNoToken", kSo, pagetest::NewToken(), false, NoFaults(), kSoPin, kNewSoPin, kNewSoPin,
     [] { return Text(LangKey::kNoToken); }, Icon::Error, false, 1, 0},
    {"NoSession", kUser, pagetest::NewToken(), true, FailOnce("C_OpenSession", CKR_DEVICE_ERROR), kUserPin,
     "135792", "135792", [] { return Text(LangKey::kNoToken); }, Icon::Error, false, 1, 0},
    {"NoTokenInfo", kUser, pagetest::NewToken(), true, FailOnce("C_GetTokenInfo", CKR_DEVICE_ERROR), kUserPin,
     "135792", "135792", [] { return Text(LangKey::kNoToken); }, Icon::Error, false, 1, 0},
    {"SoNoTokenInfo", kSo, pagetest::NewToken(), true, FailOnce("C_GetTokenInfo", CKR_DEVICE_ERROR), kSoPin,
     kNewSoPin, kNewSoPin, [] { return Text(LangKey::kNoToken); }, Icon::Error, false, 1, 0},
    // The token's limits apply, to the current PIN as well: 4 to 8 here. The SO PIN is held to the
    // limits the token reports for PINs.
    {"CurrentPinTooLong", kUser, WithLimits(4, 8), true, NoFaults(), "123456789", "1357", "1357",
     [] { return LengthText(4, 8); }, Icon::Warning, false, 1, 0},
    {"CurrentPinTooShort", kUser, WithLimits(4, 8), true, NoFaults(), "246", "1357", "1357",
     [] { return LengthText(4, 8); }, Icon::Warning, false, 1, 0},
    {"NewPinTooShort", kUser, WithLimits(4, 8), true, NoFaults(), "2468", "135", "135",
     [] { return LengthText(4, 8); }, Icon::Warning, false, 1, 0},
    {"ConfirmationTooLong", kUser, WithLimits(4, 8), true, NoFaults(), "2468", "1357", "135791357",
     [] { return LengthText(4, 8); }, Icon::Warning, false, 1, 0},
    {"CurrentSoPinTooLong", kSo, WithLimits(4, 8), true, NoFaults(), "So-246800", "1357", "1357",
     [] { return LengthText(4, 8); }, Icon::Warning, false, 1, 0},
    {"NewSoPinTooLong", kSo, WithLimits(4, 8), true, NoFaults(), "So-2468", "135791357", "135791357",
     [] { return LengthText(4, 8); }, Icon::Warning, false, 1, 0},
    {"SoConfirmationTooShort", kSo, WithLimits(4, 8), true, NoFaults(), "So-2468", "1357", "135",
     [] { return LengthText(4, 8); }, Icon::Warning, false, 1, 0},
    {"ConfirmationDiffers", kUser, pagetest::NewToken(), true, NoFaults(), kUserPin, "135792", "135793",
     [] { return Text(LangKey::kPinMismatch); }, Icon::Warning, false, 1, 0},
    {"ConfirmationDiffersInCase", kUser, pagetest::NewToken(), true, NoFaults(), kUserPin, "abcdef", "abcdeF",
     [] { return Text(LangKey::kPinMismatch); }, Icon::Warning, false, 1, 0},
    {"SoConfirmationDiffers", kSo, pagetest::NewToken(), true, NoFaults(), kSoPin, kNewSoPin, "New-So-1358",
     [] { return Text(LangKey::kPinMismatch); }, Icon::Warning, false, 1, 0},
    // The change PIN page tells the token's length limits; on the change SO PIN page a length refusal is
    // one refusal among others.
    {"TokenRefusesTheLength", kUser, pagetest::NewToken(), true, FailOnce("C_SetPIN", CKR_PIN_LEN_RANGE),
     kUserPin, "135792", "135792", [] { return LengthText(4, 16); }, Icon::Warning, false, 1, 1},
    {"TokenRefusesTheSoPinLength", kSo, pagetest::NewToken(), true, FailOnce("C_SetPIN", CKR_PIN_LEN_RANGE),
     kSoPin, kNewSoPin, kNewSoPin,
     [] { return Text(LangKey::kWrongSoPinTriesOfLimit) + QStringLiteral("5/5"); }, Icon::Error, true, 1, 1},
    {"WrongPinTriesLeft", kUser, pagetest::NewToken(), true, NoFaults(), "999999", "135792", "135792",
     [] { return Text(LangKey::kWrongPinTriesLeft, 2); }, Icon::Error, true, 1, 1},
    {"WrongSoPinTriesLeft", kSo, pagetest::NewToken(), true, NoFaults(), "So-Pin#0000", kNewSoPin, kNewSoPin,
     [] { return Text(LangKey::kWrongSoPinTriesOfLimit) + QStringLiteral("4/5"); }, Icon::Error, true, 1, 0},
    // Only the change PIN page's flag tells the main window that the counters could not be read.
    {"WrongPinCountersUnreadable", kUser, pagetest::NewToken(), true,
     FailOnce("E_GetPinCounters", CKR_DEVICE_ERROR), "999999", "135792", "135792", nullptr, Icon::None, true,
     0, 1},
    {"WrongSoPinCountersUnreadable", kSo, pagetest::NewToken(), true,
     FailOnce("E_GetPinCounters", CKR_DEVICE_ERROR), "So-Pin#0000", kNewSoPin, kNewSoPin, nullptr, Icon::None,
     true, 1, 0},
    {"WrongPinNowLocked", kUser, WithTries(1, 5), true, NoFaults(), "999999", "135792", "135792",
     [] { return Text(LangKey::kPinLocked); }, Icon::Information, true, 1, 1},
    {"WrongSoPinNowLocked", kSo, WithTries(3, 1), true, NoFaults(), "So-Pin#0000", kNewSoPin, kNewSoPin,
     [] { return Text(LangKey::kPinLocked); }, Icon::Information, true, 1, 0},
    {"OtherRefusal", kUser, pagetest::NewToken(), true, FailOnce("C_SetPIN", CKR_DEVICE_ERROR), kUserPin,
     "135792", "135792", [] { return Text(LangKey::kWrongPinTriesLeft, 3); }, Icon::Error, true, 1, 1},
    // The token takes 8-bit text only: most Vietnamese letters cannot reach it.
    {"VietnameseLetter", kUser, pagetest::NewToken(), true, NoFaults(), kUserPin, QStringLiteral(u"mậtkhẩu"),
     QStringLiteral(u"mậtkhẩu"), [] { return Text(LangKey::kPinCharacters); }, Icon::Warning, false, 1, 0},
    {"SoVietnameseLetter", kSo, pagetest::NewToken(), true, NoFaults(), kSoPin,
     QStringLiteral(u"Mật-khẩu-SO"), QStringLiteral(u"Mật-khẩu-SO"),
     [] { return Text(LangKey::kPinCharacters); }, Icon::Warning, false, 1, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, PinPageFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// What only one page does.
class ChangePinTest : public PinPageTest {
protected:
    CPinCode* Page() { return static_cast<CPinCode*>(PinPageTest::Page(kUserPage)); }
};

TEST_F(ChangePinTest, SetsTheFlagForTheMainWindowAfterAChange) {
    CreateToken();
    EXPECT_EQ(Page()->m_tokenChanged, 0u);
    Fill(kUserPin, "135792", "135792");
    ExpectMessage(ExpectBox([&] { Click(Page(), kAccept); }), Page(), Text(LangKey::kPinChanged),
                  Icon::Information);
    EXPECT_EQ(Page()->m_tokenChanged, 1u);
}

TEST_F(ChangePinTest, PassesAPinEqualToTheCurrentOneToTheToken) {
    CreateToken();
    Page();
    Fill(kUserPin, kUserPin, kUserPin);
    ExpectMessage(ExpectBox([&] { Click(Page(), kAccept); }), Page(), Text(LangKey::kPinChanged),
                  Icon::Information);
    EXPECT_EQ(wrap.calls("C_SetPIN"), 1u);
}

class ChangeSoPinTest : public PinPageTest {
protected:
    CPinChangePage* Page() { return PinPageTest::Page(kSoPage); }
};

// Left logged in, the SO would have the change PIN page's next command check and change the SO PIN.
TEST_F(ChangeSoPinTest, LeavesTheChangePinPageToChangeTheUserPin) {
    CreateToken();
    Page();
    Fill(kSoPin, kNewSoPin, kNewSoPin);
    ExpectBox([&] { Click(Page(), kAccept); });

    auto* pinPage = CreatePage<CPinCode>();
    ShowPage(pinPage);
    Type(pinPage, kCurrentPin, kUserPin);
    Type(pinPage, kNewPin, "135792");
    Type(pinPage, kConfirmation, "135792");
    ExpectMessage(ExpectBox([&] { Click(pinPage, kAccept); }), pinPage, Text(LangKey::kPinChanged),
                  Icon::Information);

    EXPECT_EQ(State().soTriesLeft, 5u);
    EXPECT_EQ(TryLogin(CKU_USER, "135792"), CKR_OK);
    EXPECT_EQ(TryLogin(CKU_SO, kNewSoPin), CKR_OK);
}

// A refused SO login leaves whoever was logged in before: here the user, through the certificates
// page's login.
TEST_F(ChangeSoPinTest, ARefusedSoLoginLeavesTheUserLoggedIn) {
    CreateToken();
    Page();
    TokenContext certificates;
    ASSERT_EQ(OpenTokenSession(certificates), kSessionOpen);
    ASSERT_EQ(LoginUser(certificates, u"246813"), kStatusOk);

    Fill(kSoPin, kNewSoPin, kNewSoPin);
    ExpectBox([&] { Click(Page(), kAccept); });

    EXPECT_EQ(SessionState(), static_cast<long>(CKS_RW_USER_FUNCTIONS));
}

// While the certificates page's login binds its token, a PIN change reaches that token only: after a
// swap in its slot the page cannot reach it, and the token swapped in keeps its PIN and its tries.
TEST_F(ChangeSoPinTest, ABoundTokenSwappedOutIsNotTheOneChanged) {
    CreateToken();
    softtoken::NewTokenSettings otherSettings = pagetest::NewToken();
    otherSettings.serial = "87654321";
    otherSettings.plug = false;
    const std::string other = env.createToken(otherSettings);
    BindToken(TokenIdentity{0, pagetest::kSerial});
    Unplug();
    softtoken::PlugToken(env.directory(), other, 0);
    tokenId = other;

    for (const PinPage* kind : {&kUserPage, &kSoPage}) {
        SCOPED_TRACE(kind->name);
        CPinChangePage* page = (this->*kind->create)();
        ShowPage(page);
        Type(page, kCurrentPin, kind->pin);
        Type(page, kNewPin, kind->newPin);
        Type(page, kConfirmation, kind->newPin);
        ExpectMessage(ExpectBox([&] { Click(page, kAccept); }), page, Text(LangKey::kNoToken), Icon::Error);
        delete page;
    }
    BindToken(std::nullopt);
    EXPECT_EQ(State().soTriesLeft, 5u);
    EXPECT_EQ(State().userTriesLeft, 3u);
    EXPECT_EQ(TryLogin(CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(TryLogin(CKU_SO, kSoPin), CKR_OK);
}

} // namespace
