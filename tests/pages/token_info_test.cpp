// The token information page against the software token: what it shows for a token and without one,
// the labels and serial numbers it must show as they are, and when it reads and empties its values.
#include "pages/token_info_page.h"
#include "tests/pages/page_fixture.h"
#include "tests/pages/token_label_cases.h"
#include "token/operations.h"

#include <QGroupBox>
#include <QLabel>

namespace {

using pagetest::PageTest;

// Label control → value control, top to bottom.
const std::pair<int, int> kRows[] = {{1007, 1009}, {1011, 1013}, {1015, 1017}, {1019, 1021}, {1023, 1025},
                                     {1027, 1029}, {1031, 1033}, {1035, 1037}, {1039, 1041}};
const char* const kLabels[] = {"Chipset",        "Tên Token",        "Số Serial",
                               "Tổng bộ nhớ",    "Bộ nhớ trống",     "Max PIN Length",
                               "Min PIN Length", "Hardware version", "Firmware version"};

class TokenInfoTest : public PageTest {
protected:
    static QString Value(const CTokenInfo* page, int id) { return page->ControlAs<QLabel>(id)->text(); }

    // The nine values top to bottom.
    static std::vector<QString> Values(const CTokenInfo* page) {
        std::vector<QString> values;
        for (const auto& [label, value] : kRows) {
            values.push_back(Value(page, value));
        }
        return values;
    }

    static void ExpectLabelsOnly(const CTokenInfo* page) {
        for (std::size_t i = 0; i < std::size(kRows); ++i) {
            EXPECT_EQ(Value(page, kRows[i].first), QString::fromUtf8(kLabels[i]));
            EXPECT_EQ(Value(page, kRows[i].second), QString()) << "value " << kRows[i].second;
        }
    }

    // Shows a new page for the token and returns it.
    CTokenInfo* ShowInfoPage() {
        auto* page = CreatePage<CTokenInfo>();
        ExpectNoBox([&] { ShowPage(page); });
        return page;
    }
};

TEST_F(TokenInfoTest, ShowsWhatTheTokenReports) {
    softtoken::NewTokenSettings tokenSettings = pagetest::NewToken();
    tokenSettings.label = "Ixa Token Test";
    tokenSettings.serial = "SN-0042"; // the token pads its 16 bytes with blanks, and they are shown
    tokenSettings.publicMemory = 3000;
    tokenSettings.privateMemory = 40000;
    tokenSettings.minPinLen = 6;
    tokenSettings.maxPinLen = 12;
    CreateToken(tokenSettings);
    auto* page = CreatePage<CTokenInfo>();
    ExpectLabelsOnly(page); // hidden until shown

    ExpectNoBox([&] { ShowPage(page); });
    const std::vector<QString> expected = {QStringLiteral(" FT08S66A02(STYT2366), 16 bit MCU"),
                                           QStringLiteral("Ixa Token Test"),
                                           QStringLiteral("SN-0042         "),
                                           QStringLiteral("43000"),
                                           QStringLiteral("43000"),
                                           QStringLiteral("12"),
                                           QStringLiteral("6"),
                                           QStringLiteral("1.0"),
                                           QStringLiteral("2.0")};
    EXPECT_EQ(Values(page), expected);
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        EXPECT_EQ(Value(page, kRows[i].first), QString::fromUtf8(kLabels[i]));
    }
    EXPECT_EQ(page->ControlAs<QGroupBox>(1043)->title(), QStringLiteral(" Thông tin PKCS#11"));
    EXPECT_EQ(wrap.calls("C_Login"), 0u);
}

TEST_F(TokenInfoTest, UnavailableMemoryShowsAsSignedSums) {
    softtoken::NewTokenSettings tokenSettings = pagetest::NewToken();
    tokenSettings.publicMemory = CK_UNAVAILABLE_INFORMATION;
    tokenSettings.privateMemory = CK_UNAVAILABLE_INFORMATION;
    CreateToken(tokenSettings);
    auto* page = ShowInfoPage();
    EXPECT_EQ(Value(page, 1021), QStringLiteral("-2"));
    EXPECT_EQ(Value(page, 1025), QStringLiteral("-2"));
}

TEST_F(TokenInfoTest, ShowsEveryLabelAsTheTokenHasIt) {
    for (const pagetest::LabelCase& c : pagetest::kLabelCases) {
        SCOPED_TRACE(c.what);
        softtoken::NewTokenSettings tokenSettings = pagetest::NewToken();
        tokenSettings.label = c.label;
        tokenSettings.serial.clear();
        CreateToken(tokenSettings);
        auto* page = ShowInfoPage();
        EXPECT_EQ(Value(page, 1013), c.shown);
        delete page;
        Unplug();
    }
}

// The widest label takes the room the frame has beside the value column, and its tooltip holds it
// whole where it is still cut; a short one needs no tooltip.
TEST_F(TokenInfoTest, AWideLabelShowsWhole) {
    ExpectLabelsShownWhole([&] { return ShowInfoPage(); }, 1013, 1043);
}

TEST_F(TokenInfoTest, LabelThatIsNotUtf8ShowsWhatCanBeDecoded) {
    for (const pagetest::RawLabelCase& c : pagetest::kRawLabelCases) {
        SCOPED_TRACE(c.what);
        softtoken::NewTokenSettings tokenSettings = pagetest::NewToken();
        tokenSettings.serial.clear();
        CreateToken(tokenSettings);
        pagetest::InitWithRawLabel(env, pagetest::kSoPin, c.bytes);
        auto* page = ShowInfoPage();
        EXPECT_EQ(Value(page, 1013), c.shown);
        delete page;
        Unplug();
    }
}

TEST_F(TokenInfoTest, WithoutATokenShowsLabelsOnlyAndNoMessage) {
    auto* page = ShowInfoPage();
    ExpectLabelsOnly(page);
}

TEST_F(TokenInfoTest, TokenThatDoesNotAnswerShowsLabelsOnly) {
    const struct {
        const char* entry;
        CK_RV rv;
    } cases[] = {
        {"C_Initialize", CKR_GENERAL_ERROR},
        {"C_GetSlotList", CKR_DEVICE_ERROR},
        {"C_OpenSession", CKR_DEVICE_REMOVED},
        {"C_GetTokenInfo", CKR_DEVICE_ERROR},
    };
    CreateToken();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        wrap.fail(c.entry, 1, c.rv);
        auto* page = ShowInfoPage();
        EXPECT_EQ(wrap.calls(c.entry), 1u) << "the failure was not reached";
        ExpectLabelsOnly(page);
        delete page;
        wrap.reset();
    }
}

TEST_F(TokenInfoTest, ReadsOnEveryShowingAndEmptiesOnHiding) {
    CreateToken();
    auto* page = ShowInfoPage();
    EXPECT_EQ(Value(page, 1013), QStringLiteral("Ixa Token Test"));

    HidePage(page);
    ExpectLabelsOnly(page);

    // A label changed behind the page's back shows at the next showing.
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    ASSERT_EQ(SetTokenLabel(context, u"Renamed"), kStatusOk);
    ShowPage(page);
    EXPECT_EQ(Value(page, 1013), QStringLiteral("Renamed"));

    HidePage(page);
    Unplug();
    ShowPage(page);
    ExpectLabelsOnly(page);
}

} // namespace
