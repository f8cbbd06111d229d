// The initialise token page (CInitToken) worked through its controls against the software token.
// Its texts, field colours and keys are checked with the other pages' in page_common_test.cpp.
#include "pages/init_token_page.h"
#include "tests/pages/page_fixture.h"
#include "text/settings.h"

#include <QLineEdit>
#include <cstddef>
#include <cstring>

namespace {

using pagetest::FailOnce;
using pagetest::NoFaults;
using pagetest::Text;
using Icon = MessageBox::Icon;

// The ids by which Field, FieldText, Type and Click find the page's controls. They must match the
// ids the page gives them, or every test here loses its field.
constexpr int kLabel = 1064;
constexpr int kSoPin = 1063;
constexpr int kUserPin = 1062;
constexpr int kSoRetryLimit = 1061;
constexpr int kUserRetryLimit = 1060;
constexpr int kOk = 123;
constexpr int kFields[] = {kLabel, kSoPin, kUserPin, kSoRetryLimit, kUserRetryLimit};

// Read from the settings on each call rather than written out, so the expectations follow whatever
// default PIN the settings hold.
std::string DefaultPin() {
    return std::string(CurrentSettings().defaultPin.view());
}

// Copies at most 127 bytes whatever length the record states, and relies on that length rather
// than on a terminating zero.
std::string Bytes(const FaultWrapText& text) {
    return std::string(reinterpret_cast<const char*>(text.bytes), std::min<std::size_t>(text.length, 127));
}

class InitTokenTest : public pagetest::PageTest {
protected:
    // Creates and shows the page on the first call and returns the same one afterwards. A test
    // that needs a certain token state at creation must therefore call CreateToken or Unplug
    // before its first Page().
    CInitToken* Page() {
        if (page_ == nullptr) {
            page_ = CreatePage<CInitToken>();
            ShowPage(page_);
        }
        return page_;
    }

    // Takes the texts in the order of kFields, so two snapshots compare field by field with a
    // plain ==.
    std::vector<QString> Fields() {
        std::vector<QString> texts;
        for (int id : kFields) {
            texts.push_back(FieldText(Page(), id));
        }
        return texts;
    }

    // The block the initialisation entry was given.
    TokenInitParams Block() {
        // Starts as zeros. Without a recorded call the EXPECT marks the test failed and the zero
        // block is returned, as a fatal ASSERT cannot be used in a function that returns a value.
        TokenInitParams block{};
        const auto record = wrap.lastCall("E_InitToken");
        EXPECT_TRUE(record.has_value()) << "the token was not asked";
        if (record) {
            // Copied out as bytes because the record holds the block raw; only the last
            // E_InitToken call counts.
            std::memcpy(&block, record->initBlock, sizeof block);
        }
        return block;
    }

private:
    CInitToken* page_ = nullptr;
};

TEST_F(InitTokenTest, StartsWithTheDefaultEntries) {
    CInitToken* page = Page();
    EXPECT_EQ(page->m_tokenChanged, 0u);
    EXPECT_EQ(page->windowTitle(), "Ixa AdminTool");

    EXPECT_EQ(FieldText(page, kLabel), "Ixa Token v1.0");
    EXPECT_EQ(FieldText(page, kSoPin).toStdString(), DefaultPin());
    EXPECT_EQ(FieldText(page, kUserPin).toStdString(), DefaultPin());
    EXPECT_EQ(FieldText(page, kSoRetryLimit), "8");
    EXPECT_EQ(FieldText(page, kUserRetryLimit), "8");
    EXPECT_EQ(Field(page, kSoPin)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Field(page, kUserPin)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Field(page, kLabel)->echoMode(), QLineEdit::Normal);
    for (int id : {kLabel, kSoPin, kUserPin, kSoRetryLimit, kUserRetryLimit}) {
        EXPECT_EQ(Field(page, id)->cursorPosition(), 0) << id << ": the texts show from their start";
    }
}

TEST_F(InitTokenTest, InitialisesTheTokenWithTheDefaultEntries) {
    softtoken::NewTokenSettings tokenSettings = pagetest::NewToken();
    // The two sizes differ from each other, so a block with public and private memory swapped
    // would fail the checks below.
    tokenSettings.publicMemory = 32768;
    tokenSettings.privateMemory = 49152;
    CreateToken(tokenSettings);

    // The click runs inside ExpectBox, which hands the box it caught to ExpectMessage for its
    // owner, text and icon.
    ExpectMessage(ExpectBox([&] { Click(Page(), kOk); }), Page(), Text(LangKey::kTokenInitialised),
                  Icon::Information);

    EXPECT_EQ(Page()->m_tokenChanged, 1u);
    const auto record = wrap.lastCall("E_InitToken");
    // Fatal, since the lines below dereference the record.
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(Bytes(record->text[0]), "Ixa Token v1.0");
    // Both PINs are the same default here, so this cannot show which comes first. The test with
    // typed entries uses two different PINs and logs in with each.
    EXPECT_EQ(Bytes(record->text[1]), DefaultPin());
    EXPECT_EQ(Bytes(record->text[2]), DefaultPin());
    const TokenInitParams block = Block();
    // The block is packed: its fields are read by value, never bound to a reference.
    const unsigned soMaxTries = block.soMaxTries, userMaxTries = block.userMaxTries;
    const std::uint32_t publicMemory = block.publicMemorySize, privateMemory = block.privateMemorySize;
    EXPECT_EQ(soMaxTries, 8u);
    EXPECT_EQ(userMaxTries, 8u);
    EXPECT_EQ(publicMemory, 32768u);
    EXPECT_EQ(privateMemory, 49152u);

    // What was sent is checked above; from here the token itself is asked, by its state and by
    // logging in as both roles.
    const pagetest::TokenState state = State();
    EXPECT_EQ(state.label, "Ixa Token v1.0");
    EXPECT_EQ(state.soMaxTries, 8u);
    EXPECT_EQ(state.userMaxTries, 8u);
    EXPECT_EQ(TryLogin(CKU_USER, DefaultPin()), CKR_OK);
    EXPECT_EQ(TryLogin(CKU_SO, DefaultPin()), CKR_OK);
    EXPECT_EQ(FieldText(Page(), kLabel), "Ixa Token v1.0") << "the fields keep their contents";
}

// Every entry differs from its default and the two limits and two PINs differ from each other, so
// an ignored or swapped field shows up in the token's state or at login.
TEST_F(InitTokenTest, InitialisesWithTypedEntries) {
    CreateToken();
    Type(Page(), kLabel, "Kho Token 7");
    Type(Page(), kSoPin, "So-Moi-1357");
    Type(Page(), kUserPin, "975310");
    Type(Page(), kSoRetryLimit, "10");
    Type(Page(), kUserRetryLimit, "4");

    ExpectMessage(ExpectBox([&] { Click(Page(), kOk); }), Page(), Text(LangKey::kTokenInitialised),
                  Icon::Information);

    const pagetest::TokenState state = State();
    EXPECT_EQ(state.label, "Kho Token 7");
    EXPECT_EQ(state.soMaxTries, 10u);
    EXPECT_EQ(state.userMaxTries, 4u);
    EXPECT_EQ(TryLogin(CKU_USER, "975310"), CKR_OK);
    EXPECT_EQ(TryLogin(CKU_SO, "So-Moi-1357"), CKR_OK);
}

// One way for the command to end without an initialised token: the setup, the single field
// changed, and what must be seen afterwards.
struct FailureRow {
    const char* name;
    softtoken::NewTokenSettings tokenSettings;
    bool plugged;
    pagetest::Faults faults;
    int field; // the field typed into, or 0
    QString text;
    std::function<QString()> message; // empty: no box
    Icon icon;
    std::uint32_t flagAfter; // the flag is 1 before the command
    // Counts calls, not successes: the NoSession row expects 1 although its C_OpenSession fails.
    unsigned sessionsOpened;
    unsigned initCalls;
};

// Lets the test framework print a row by its name in failure output instead of dumping its bytes.
void PrintTo(const FailureRow& row, std::ostream* os) {
    *os << row.name;
}

// The token's own PINs must satisfy the raised minimum too: with 7, the user PIN of 7 characters
// just fits and the SO PIN has 11.
softtoken::NewTokenSettings WithMinimum(unsigned minLen) {
    softtoken::NewTokenSettings tokenSettings = pagetest::NewToken();
    tokenSettings.minPinLen = minLen;
    tokenSettings.userPin = "2468135";
    tokenSettings.soPin = "So-Pin#2468";
    return tokenSettings;
}

class InitTokenFailureTest : public InitTokenTest, public ::testing::WithParamInterface<FailureRow> {};

// Every check comes before the token is changed, and the fields keep their contents after every outcome.
TEST_P(InitTokenFailureTest, ShowsItsMessageAndLeavesTheTokenAsItWas) {
    const FailureRow& row = GetParam();
    CreateToken(row.tokenSettings);
    if (!row.plugged) {
        Unplug();
    }
    // Set to 1 beforehand so that a command that leaves the flag alone (1) can be told from one
    // that clears it (0).
    Page()->m_tokenChanged = 1;
    if (row.field != 0) {
        Type(Page(), row.field, row.text);
    }
    // Taken after the typing, so it holds the bad entry as well: the page must not reset or
    // correct it.
    const std::vector<QString> before = Fields();
    // Armed only now, so that a one-time fault meets the calls of the click and is not used up
    // while the token and page are set up.
    row.faults(wrap);

    // An empty std::function tests as false; such a row demands that no box appears at all.
    if (row.message) {
        ExpectMessage(ExpectBox([&] { Click(Page(), kOk); }), Page(), row.message(), row.icon);
    } else {
        ExpectNoBox([&] { Click(Page(), kOk); });
    }

    EXPECT_EQ(Fields(), before);
    EXPECT_EQ(Page()->m_tokenChanged, row.flagAfter);
    EXPECT_EQ(wrap.calls("C_OpenSession"), row.sessionsOpened);
    EXPECT_EQ(wrap.calls("E_InitToken"), row.initCalls);
    // An unplugged token cannot be read, so only plugged rows check that the old label and user
    // PIN still hold.
    if (row.plugged) {
        EXPECT_EQ(State().label, row.tokenSettings.label);
        EXPECT_EQ(TryLogin(CKU_USER, row.tokenSettings.userPin), CKR_OK);
    }
}

// The last two numbers show how far each command got: 0, 0 is refused before a session is opened,
// 1, 0 after it but before the token is changed, and 1, 1 reaches E_InitToken.
const FailureRow kFailures[] = {
    {"EmptyLabel", pagetest::NewToken(), true, NoFaults(), kLabel, "",
     [] { return Text(LangKey::kFillEveryField); }, Icon::Warning, 1, 0, 0},
    {"EmptySoPin", pagetest::NewToken(), true, NoFaults(), kSoPin, "",
     [] { return Text(LangKey::kFillEveryField); }, Icon::Warning, 1, 0, 0},
    {"EmptyUserRetryLimit", pagetest::NewToken(), true, NoFaults(), kUserRetryLimit, "",
     [] { return Text(LangKey::kFillEveryField); }, Icon::Warning, 1, 0, 0},
    {"NoToken", pagetest::NewToken(), false, NoFaults(), 0, "", [] { return Text(LangKey::kNoToken); },
     Icon::Error, 1, 0, 0},
    {"NoSession", pagetest::NewToken(), true, FailOnce("C_OpenSession", CKR_DEVICE_ERROR), 0, "",
     [] { return Text(LangKey::kNoToken); }, Icon::Error, 1, 1, 0},
    {"NoTokenInfo", pagetest::NewToken(), true, FailOnce("C_GetTokenInfo", CKR_DEVICE_ERROR), 0, "",
     [] { return Text(LangKey::kNoToken); }, Icon::Error, 1, 1, 0},
    // One character shorter than the token's minimum of 7 (the default entry has 8).
    {"UserPinTooShort", WithMinimum(7), true, NoFaults(), kUserPin, "123456",
     [] { return pagetest::LengthText(7, 16); }, Icon::Warning, 1, 1, 0},
    {"SoPinTooLong", pagetest::NewToken(), true, NoFaults(), kSoPin, "12345678901234567",
     [] { return pagetest::LengthText(4, 16); }, Icon::Warning, 1, 1, 0},
    {"RetryLimitWithPlus", pagetest::NewToken(), true, NoFaults(), kSoRetryLimit, "+5",
     [] { return Text(LangKey::kRetryLimitDigits); }, Icon::Information, 1, 1, 0},
    {"RetryLimitWithMinus", pagetest::NewToken(), true, NoFaults(), kUserRetryLimit, "-1",
     [] { return Text(LangKey::kRetryLimitDigits); }, Icon::Information, 1, 1, 0},
    {"RetryLimitWithSpace", pagetest::NewToken(), true, NoFaults(), kUserRetryLimit, "5 ",
     [] { return Text(LangKey::kRetryLimitDigits); }, Icon::Information, 1, 1, 0},
    {"RetryLimitOfOtherDigits", pagetest::NewToken(), true, NoFaults(), kSoRetryLimit, QStringLiteral(u"٥"),
     [] { return Text(LangKey::kRetryLimitDigits); }, Icon::Information, 1, 1, 0},
    // The label and the PINs go to the token as 8-bit text.
    {"VietnameseLabel", pagetest::NewToken(), true, NoFaults(), kLabel, QStringLiteral(u"Token của Nguyễn"),
     [] { return pagetest::Text(LangKey::kInitCharacters); }, Icon::Warning, 1, 0, 0},
    {"VietnameseUserPin", pagetest::NewToken(), true, NoFaults(), kUserPin, QStringLiteral(u"mậtkhẩu"),
     [] { return pagetest::Text(LangKey::kInitCharacters); }, Icon::Warning, 1, 0, 0},
    // A failed initialisation is not reported; it only clears the flag.
    {"TokenRefuses", pagetest::NewToken(), true, FailOnce("E_InitToken", CKR_DEVICE_ERROR), 0, "", nullptr,
     Icon::None, 0, 1, 1},
};

// Names each case after its row, so a row's name must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, InitTokenFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The block carries each retry limit as one byte: the number held at 2147483647, cut to 8 bits.
TEST_F(InitTokenTest, SendsTheLowByteOfEachRetryLimit) {
    CreateToken();
    // 300 is 256 + 44, so 44 is sent. 2147483647 has all its low 8 bits set, giving 255, and the
    // twenty-digit number is held at that same value, so it gives 255 too.
    const struct {
        const char* typed;
        std::uint8_t sent;
    } kLimits[] = {{"0", 0},   {"256", 0},          {"300", 44},
                   {"007", 7}, {"2147483647", 255}, {"99999999999999999999", 255}};
    for (const auto& limit : kLimits) {
        Type(Page(), kSoRetryLimit, limit.typed);
        // Kept at 5 in each round, so a limit written into the wrong byte of the block would show.
        Type(Page(), kUserRetryLimit, "5");
        wrap.fail("E_InitToken", 1, CKR_DEVICE_ERROR); // the block is recorded; the token stays as it is
        ExpectNoBox([&] { Click(Page(), kOk); });
        // Each round makes its own E_InitToken call, so the last recorded block belongs to the
        // limit just typed.
        const TokenInitParams block = Block();
        const unsigned soMaxTries = block.soMaxTries, userMaxTries = block.userMaxTries;
        EXPECT_EQ(soMaxTries, limit.sent) << limit.typed;
        EXPECT_EQ(userMaxTries, 5u) << limit.typed;
    }
}

} // namespace
