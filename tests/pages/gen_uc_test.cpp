// The unlock code page (CGenUC) worked through its controls. It never asks the token.
// Its texts, field colours and keys are checked with the other pages' in page_common_test.cpp.
#include "pages/gen_uc_page.h"
#include "tests/pages/page_fixture.h"
#include "text/settings.h"
#include "text/unlock_code.h"
#include "widgets/color_edit.h"

#include <cstdlib>

namespace {

using Icon = MessageBox::Icon;

constexpr int kChallenge = 1056;
constexpr int kSoPin = 1057;
constexpr int kCode = 1058;
constexpr int kOk = 123;
constexpr int kCancel = 124;

QString DefaultSoPin() {
    return QString::fromUtf8(CurrentSettings().defaultSoPin.c_str());
}

QString Code(const QString& soPin, const QString& challenge) {
    const UnlockCodeResult result = MakeUnlockCode(soPin.toStdU16String(), challenge.toStdU16String());
    EXPECT_EQ(result.status, UnlockCodeStatus::Ok);
    return QString::fromStdU16String(result.code);
}

class GenUCTest : public pagetest::PageTest {
protected:
    CGenUC* ShownPage() {
        auto* page = CreatePage<CGenUC>();
        ShowPage(page);
        return page;
    }
};

TEST_F(GenUCTest, StartsWithTheDefaultSoPinMasked) {
    auto* page = ShownPage();
    ASSERT_FALSE(DefaultSoPin().isEmpty());
    EXPECT_EQ(FieldText(page, kSoPin), DefaultSoPin());
    EXPECT_EQ(Field(page, kSoPin)->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(Field(page, kCode)->isReadOnly());
}

TEST_F(GenUCTest, DefaultSoPinComesFromTheSettings) {
    setenv("IXA_DEFAULT_SO_PIN", "Site-SO-PIN-42", 1);
    ReloadSettings();
    auto* page = ShownPage();
    unsetenv("IXA_DEFAULT_SO_PIN");
    ReloadSettings();
    EXPECT_EQ(FieldText(page, kSoPin), QStringLiteral("Site-SO-PIN-42"));
    Type(page, kChallenge, QStringLiteral("123456"));
    Click(page, kOk);
    EXPECT_EQ(FieldText(page, kCode), Code(QStringLiteral("Site-SO-PIN-42"), QStringLiteral("123456")));
}

TEST_F(GenUCTest, GivesTheUnlockCodeOfTheSoPinAndTheChallenge) {
    auto* page = ShownPage();
    Type(page, kChallenge, QStringLiteral("83920174"));
    ExpectNoBox([&] { Click(page, kOk); });
    const QString expected = Code(DefaultSoPin(), QStringLiteral("83920174"));
    EXPECT_EQ(FieldText(page, kCode), expected);

    // The same entries always give the same code; Enter is OK.
    EXPECT_EQ(FieldText(page, kChallenge), QStringLiteral("83920174"));
    ExpectNoBox([&] { PressKey(page, kChallenge, Qt::Key_Return); });
    EXPECT_EQ(FieldText(page, kCode), expected);

    // An SO PIN typed in: SO PIN first, challenge second, "#" taken as it stands.
    Type(page, kSoPin, QStringLiteral("12#45678"));
    Type(page, kChallenge, QStringLiteral("87#54321"));
    Click(page, kOk);
    EXPECT_EQ(FieldText(page, kCode), Code(QStringLiteral("12#45678"), QStringLiteral("87#54321")));
    EXPECT_EQ(FieldText(page, kCode).size(), 32); // 17 characters: three blocks
    EXPECT_EQ(wrap.callLog(), std::vector<std::string>{}) << "the page never asks the middleware";
}

// An operator reads the code aloud from its first character: a code wider than its field shows its
// start, and so does the default SO PIN entry.
TEST_F(GenUCTest, ShowsTheCodeAndTheDefaultSoPinFromTheirStart) {
    auto* page = ShownPage();
    auto* code = page->ControlAs<CColorEdit>(kCode);
    EXPECT_EQ(Field(page, kSoPin)->cursorPosition(), 0);
    Type(page, kChallenge, QString(40, u'7'));
    Click(page, kOk);
    ASSERT_GT(code->fontMetrics().horizontalAdvance(code->text()), code->width()) << "the code fits anyway";
    EXPECT_EQ(code->cursorPosition(), 0);
    // The first character of the code is the one drawn at the field's left.
    EXPECT_LT(code->inputMethodQuery(Qt::ImCursorRectangle).toRect().left(),
              code->fontMetrics().averageCharWidth() * 2);

    Type(page, kSoPin, QStringLiteral("typed"));
    Click(page, kCancel);
    EXPECT_EQ(FieldText(page, kSoPin), DefaultSoPin());
    EXPECT_EQ(Field(page, kSoPin)->cursorPosition(), 0);
}

TEST_F(GenUCTest, GivesTheCodeAnOutsideImplementationGives) {
    // Computed outside the program (Python's zlib for the checksum, `openssl enc -des-ede -nopad`) for
    // the built-in program key and default SO PIN entry, which the test run keeps.
    auto* page = ShownPage();
    Type(page, kChallenge, QStringLiteral("A1B2C3D4"));
    Click(page, kOk);
    EXPECT_EQ(FieldText(page, kCode),
              QStringLiteral("y+HMJbLr2jSqsRNAE++SSFS22ErCntRlPnv+WonKyF80IyM4zSostw=="));
}

TEST_F(GenUCTest, EntriesThatGiveNoCodeAreReported) {
    // The too-long text with its "%u" filled: 243 characters less the "#" between the two entries.
    const QString tooLong =
        pagetest::Text(LangKey::kUnlockCodeTooLong).replace(QStringLiteral("%u"), QStringLiteral("242"));
    const QString characters = pagetest::Text(LangKey::kUnlockCodeCharacters);
    const struct {
        const char* what;
        QString challenge, soPin, message;
        bool codeStays; // an empty field only asks for the entry; the other refusals drop the old code
    } cases[] = {
        {"both empty", {}, {}, QStringLiteral("Vui lòng nhập mã ngẫu nhiên"), true},
        {"no challenge", {}, QStringLiteral("1234"), QStringLiteral("Vui lòng nhập mã ngẫu nhiên"), true},
        {"no SO PIN", QStringLiteral("1234"), {}, QStringLiteral("Vui lòng nhập SOPIN"), true},
        {"Vietnamese letter in the challenge", QStringLiteral("12ắ4"), QStringLiteral("1234"), characters,
         false},
        {"Vietnamese letter in the SO PIN", QStringLiteral("1234"), QStringLiteral("mẫSO"), characters,
         false},
        {"one character too long", QString(121, u'7'), QString(122, u'S'), tooLong, false},
    };
    // The longest entries the scheme carries still give a code.
    auto* page = ShownPage();
    page->ControlAs<CColorEdit>(kChallenge)->setText(QString(121, u'7'));
    page->ControlAs<CColorEdit>(kSoPin)->setText(QString(121, u'S'));
    ExpectNoBox([&] { Click(page, kOk); });
    const QString longest = Code(QString(121, u'S'), QString(121, u'7'));
    EXPECT_EQ(FieldText(page, kCode), longest);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        page->ControlAs<CColorEdit>(kCode)->setText(longest); // the code of earlier entries on show
        page->ControlAs<CColorEdit>(kChallenge)->setText(c.challenge);
        page->ControlAs<CColorEdit>(kSoPin)->setText(c.soPin);
        ExpectMessage(ExpectBox([&] { Click(page, kOk); }), page, c.message, Icon::Warning);
        EXPECT_EQ(FieldText(page, kChallenge), c.challenge);
        EXPECT_EQ(FieldText(page, kSoPin), c.soPin);
        EXPECT_EQ(FieldText(page, kCode), c.codeStays ? longest : QString());
    }
}

} // namespace
