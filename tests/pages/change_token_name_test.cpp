// The change token name page (CChangeTokenName) worked through its controls against the software token.
// Its texts, field colours and keys are checked with the other pages' in page_common_test.cpp.
#include "pages/change_token_name_page.h"
#include "tests/pages/page_fixture.h"
#include "tests/pages/token_label_cases.h"
#include "token/operations.h"
#include "widgets/color_edit.h"

#include <QLabel>

namespace {

using Icon = MessageBox::Icon;

constexpr int kNewName = 1006;
constexpr int kCurrentName = 1018;
constexpr int kAccept = 1;

class ChangeTokenNameTest : public pagetest::PageTest {
protected:
    CChangeTokenName* ShownPage() {
        auto* page = CreatePage<CChangeTokenName>();
        ExpectNoBox([&] { ShowPage(page); });
        return page;
    }

    static QString CurrentName(const CChangeTokenName* page) {
        return page->ControlAs<QLabel>(kCurrentName)->text();
    }
};

TEST_F(ChangeTokenNameTest, ShowsEveryLabelAsTheTokenHasIt) {
    for (const pagetest::LabelCase& c : pagetest::kLabelCases) {
        SCOPED_TRACE(c.what);
        softtoken::NewTokenSettings tokenSettings = pagetest::NewToken();
        tokenSettings.label = c.label;
        tokenSettings.serial.clear();
        CreateToken(tokenSettings);
        auto* page = ShownPage();
        EXPECT_EQ(CurrentName(page), c.shown);
        delete page;
        Unplug();
    }
    for (const pagetest::RawLabelCase& c : pagetest::kRawLabelCases) {
        SCOPED_TRACE(c.what);
        softtoken::NewTokenSettings tokenSettings = pagetest::NewToken();
        tokenSettings.serial.clear();
        CreateToken(tokenSettings);
        pagetest::InitWithRawLabel(env, pagetest::kSoPin, c.bytes);
        auto* page = ShownPage();
        EXPECT_EQ(CurrentName(page), c.shown);
        delete page;
        Unplug();
    }
}

TEST_F(ChangeTokenNameTest, WritesTheNewNameAndReadsItBack) {
    CreateToken();
    auto* page = ShownPage();
    EXPECT_EQ(CurrentName(page), QStringLiteral("Ixa Token Test"));
    ASSERT_EQ(page->m_tokenChanged, 0u);

    Type(page, kNewName, QStringLiteral("Kế toán 01"));
    const auto box = ExpectBox([&] { Click(page, kAccept); });

    ExpectMessage(box, page, pagetest::Text(LangKey::kTokenNameChanged), Icon::Information);
    EXPECT_EQ(State().label, "Kế toán 01");
    EXPECT_EQ(CurrentName(page), QStringLiteral("Kế toán 01"));
    EXPECT_EQ(FieldText(page, kNewName), QString());
    EXPECT_EQ(page->m_tokenChanged, 0u) << "a new name ends no login";
    EXPECT_EQ(wrap.calls("C_Login"), 0u);
}

TEST_F(ChangeTokenNameTest, AnEmptyNameIsAskedForAndNothingIsSent) {
    CreateToken();
    auto* page = ShownPage();
    // Renamed behind the page's back: the display must not be read again.
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    ASSERT_EQ(SetTokenLabel(context, u"Renamed"), kStatusOk);
    wrap.clearLog();

    ExpectMessage(ExpectBox([&] { Click(page, kAccept); }), page, pagetest::Text(LangKey::kEnterTokenName),
                  Icon::Information);
    EXPECT_EQ(wrap.callLog(), std::vector<std::string>{}) << "nothing is asked of the token";
    EXPECT_EQ(CurrentName(page), QStringLiteral("Ixa Token Test"));
}

TEST_F(ChangeTokenNameTest, AWideLabelShowsWhole) {
    ExpectLabelsShownWhole([&] { return ShownPage(); }, kCurrentName, 1038);
}

TEST_F(ChangeTokenNameTest, ANameTheTokenDoesNotTakeIsReportedAndKept) {
    // The token takes at most 32 bytes: 11 letters of three bytes each are one too many.
    const QString tooLong = QStringLiteral("ếếếếếếếếếếế");
    ASSERT_EQ(tooLong.toUtf8().size(), 33);
    const struct {
        const char* what;
        QString name;
        pagetest::Faults faults;
        QString message;
        Icon icon;
    } cases[] = {
        {"too long", tooLong, pagetest::NoFaults(), pagetest::Text(LangKey::kTokenNameTooLong),
         Icon::Warning},
        {"refused", QStringLiteral("Mới"), pagetest::FailOnce("E_SetTokenLabel", CKR_DEVICE_ERROR),
         pagetest::Text(LangKey::kTokenNameRefused), Icon::Warning},
        {"token not reached", QStringLiteral("Mới"), pagetest::FailOnce("C_OpenSession", CKR_DEVICE_REMOVED),
         pagetest::Text(LangKey::kNoToken), Icon::Error},
    };
    CreateToken();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto* page = ShownPage();
        page->ControlAs<CColorEdit>(kNewName)->setText(c.name);
        c.faults(wrap);
        ExpectMessage(ExpectBox([&] { Click(page, kAccept); }), page, c.message, c.icon);
        EXPECT_EQ(FieldText(page, kNewName), c.name) << "the name stays for another try";
        EXPECT_EQ(CurrentName(page), QStringLiteral("Ixa Token Test"));
        EXPECT_EQ(State().label, "Ixa Token Test");
        delete page;
        wrap.reset();
    }
}

TEST_F(ChangeTokenNameTest, ShowingWithoutAnAnswerFromTheToken) {
    CreateToken();
    auto* page = ShownPage();
    HidePage(page);

    // No session: the display keeps the name it showed.
    wrap.fail("C_OpenSession", 1, CKR_DEVICE_REMOVED);
    ExpectNoBox([&] { ShowPage(page); });
    EXPECT_EQ(CurrentName(page), QStringLiteral("Ixa Token Test"));
    HidePage(page);

    // A session but no token information: no name is better than one that may be another token's.
    wrap.fail("C_GetTokenInfo", 1, CKR_DEVICE_ERROR);
    ExpectNoBox([&] { ShowPage(page); });
    EXPECT_EQ(CurrentName(page), QString());
}

} // namespace
