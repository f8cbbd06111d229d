// What every token page does alike, over one table of the pages: the texts it takes from the language
// file, the colours of its fields as the focus moves, and what Enter, Cancel and Escape do to its fields.
// What only one page does stays in that page's suite.
#include "pages/change_pin_page.h"
#include "pages/change_so_pin_page.h"
#include "pages/change_token_name_page.h"
#include "pages/gen_uc_page.h"
#include "pages/init_token_page.h"
#include "pages/reset_pin_page.h"
#include "tests/pages/page_fixture.h"
#include "widgets/color_edit.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using pagetest::kSoPin;
using pagetest::kUserPin;
using Icon = MessageBox::Icon;

// A text a control shows: one of the language file, or one the page keeps as its own. Both constructors
// are implicit, so a table row names either as it stands.
struct Shown {
    Shown(LangKey languageKey) : key(languageKey) {}
    Shown(const char16_t* ownText) : own(ownText) {}
    QString Text() const { return own != nullptr ? QString::fromUtf16(own) : pagetest::Text(key); }

    LangKey key{};
    const char16_t* own = nullptr;
};

struct Caption {
    int id; // a group box, label or button
    Shown text;
};

struct Entry {
    int id;
    const char* text; // UTF-8
};

// What a field holds after a key: nothing, what was typed into it, what it held when the page was first
// shown, or some text.
enum class After { Empty, Typed, AsShown, Filled };

struct FieldAfter {
    int id;
    After after;
};

class EveryPageTest;

struct PageRow {
    const char* name;
    CTemplateDialog* (EveryPageTest::*make)();

    // Its texts; hidden controls; fields masked, framed or flat. Each of these controls has the page's
    // font: the layout adapter gave the dialog's font back to every control, the title frame included,
    // whose bold font comes from the main window.
    std::vector<Caption> captions;
    std::vector<int> hidden;
    std::vector<int> masked;
    std::vector<int> framed;
    std::vector<int> flat;

    // The fields yellow while they have the focus, in the order the focus visits them, then the control
    // the focus goes to last; the fields that keep the default colours with the focus.
    std::vector<int> coloured;
    int leaveTo;
    std::vector<int> uncoloured;

    // Typed before each key, then the button clicked (0: none).
    std::vector<Entry> typed;
    int clickAfterTyping;
    // Return and Enter in each of these fields: the box they bring up (Icon::None: none), the token's
    // label afterwards (null: as it was) and the fields afterwards.
    std::vector<int> enterFields;
    LangKey enterMessage;
    Icon enterIcon;
    const char* labelAfterEnter;
    std::vector<FieldAfter> afterEnter;
    // The Cancel button (0: none), and the fields Escape is pressed in: neither shows a box, asks the
    // token or hides the page; the fields afterwards.
    int cancel;
    std::vector<int> escapeFields;
    std::vector<FieldAfter> afterEscape;
};

void PrintTo(const PageRow* row, std::ostream* os) {
    *os << row->name;
}

class EveryPageTest : public pagetest::PageTest, public ::testing::WithParamInterface<const PageRow*> {
public:
    template <class Page> CTemplateDialog* Make() {
        auto* page = CreatePage<Page>();
        ShowPage(page);
        return page;
    }

protected:
    const PageRow& Row() const { return *GetParam(); }

    CTemplateDialog* Page() {
        if (page_ == nullptr) {
            page_ = (this->*Row().make)();
            for (QLineEdit* field : page_->findChildren<QLineEdit*>()) {
                shown_[field] = field->text();
            }
        }
        return page_;
    }

    void TypeEntries() {
        for (const Entry& entry : Row().typed) {
            Type(Page(), entry.id, QString::fromUtf8(entry.text));
        }
        if (Row().clickAfterTyping != 0) {
            ExpectNoBox([&] { Click(Page(), Row().clickAfterTyping); });
        }
    }

    QString Typed(int id) const {
        for (const Entry& entry : Row().typed) {
            if (entry.id == id) {
                return QString::fromUtf8(entry.text);
            }
        }
        return {};
    }

    // Checks the fields against `after`, and the page still on show.
    void ExpectFields(const std::vector<FieldAfter>& after) {
        for (const FieldAfter& field : after) {
            const QString text = FieldText(Page(), field.id);
            switch (field.after) {
            case After::Empty:
                EXPECT_EQ(text, QString()) << field.id;
                break;
            case After::Typed:
                EXPECT_EQ(text, Typed(field.id)) << field.id;
                break;
            case After::AsShown:
                EXPECT_EQ(text, shown_[Field(Page(), field.id)]) << field.id;
                break;
            case After::Filled:
                EXPECT_FALSE(text.isEmpty()) << field.id;
                break;
            }
        }
        EXPECT_TRUE(Page()->isVisible());
    }

    // A field the key must empty holds something before it, or the check would prove nothing.
    void ExpectSomethingToEmpty(const std::vector<FieldAfter>& after) {
        for (const FieldAfter& field : after) {
            if (field.after == After::Empty) {
                ASSERT_FALSE(FieldText(Page(), field.id).isEmpty()) << field.id;
            }
        }
    }

    // Gives the control the focus and waits until it has it.
    bool Focus(int id) {
        QWidget* control = Page()->Control(id);
        control->setFocus();
        return QTest::qWaitFor([control] { return control->hasFocus(); });
    }

private:
    CTemplateDialog* page_ = nullptr;
    std::map<const QLineEdit*, QString> shown_;
};

// The text a control shows: a group box's title, a label's or a button's text.
QString ControlText(const CTemplateDialog* page, int id) {
    if (const auto* frame = page->ControlAs<QGroupBox>(id)) {
        return frame->title();
    }
    if (const auto* label = page->ControlAs<QLabel>(id)) {
        return label->text();
    }
    if (const auto* button = page->ControlAs<QAbstractButton>(id)) {
        return button->text();
    }
    ADD_FAILURE() << "no group box, label or button " << id;
    return {};
}

TEST_P(EveryPageTest, TakesItsTextsFromTheLanguageFileAndLeavesTheFontsToTheWindow) {
    CTemplateDialog* page = Page();
    std::vector<int> ids;
    for (const Caption& caption : Row().captions) {
        EXPECT_EQ(ControlText(page, caption.id), caption.text.Text()) << caption.id;
        ids.push_back(caption.id);
    }
    for (int id : Row().hidden) {
        EXPECT_TRUE(page->Control(id)->isHidden()) << id;
    }
    for (int id : Row().masked) {
        EXPECT_EQ(Field(page, id)->echoMode(), QLineEdit::Password) << id;
        ids.push_back(id);
    }
    for (int id : Row().framed) {
        EXPECT_TRUE(page->ControlAs<CColorEdit>(id)->StaticEdge()) << id;
        ids.push_back(id);
    }
    for (int id : Row().flat) {
        EXPECT_FALSE(page->ControlAs<CColorEdit>(id)->StaticEdge()) << id;
        ids.push_back(id);
    }
    for (int id : ids) {
        EXPECT_EQ(page->Control(id)->font(), page->font()) << id;
    }
}

TEST_P(EveryPageTest, ColoursTheFieldWithTheFocusYellowAndTheOneItLeftWhite) {
    Page();
    ASSERT_TRUE(Activate());
    const std::vector<int>& ids = Row().coloured;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_TRUE(Focus(ids[i])) << ids[i];
        EXPECT_EQ(Page()->ControlAs<CColorEdit>(ids[i])->BackColor(), kFocusColour) << ids[i];
        if (i > 0) {
            EXPECT_EQ(Page()->ControlAs<CColorEdit>(ids[i - 1])->BackColor(), kNoFocusColour) << ids[i - 1];
        }
    }
    if (Row().leaveTo != 0) {
        ASSERT_TRUE(Focus(Row().leaveTo));
        if (!ids.empty()) {
            EXPECT_EQ(Page()->ControlAs<CColorEdit>(ids.back())->BackColor(), kNoFocusColour) << ids.back();
        }
    }
    for (int id : Row().uncoloured) {
        ASSERT_TRUE(Focus(id)) << id;
        EXPECT_FALSE(Page()->ControlAs<CColorEdit>(id)->HasBrush()) << id << " keeps the default colours";
    }
}

TEST_P(EveryPageTest, EnterInEachFieldDoesWhatTheAcceptButtonDoes) {
    CreateToken();
    Page();
    for (int id : Row().enterFields) {
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            SCOPED_TRACE(testing::Message() << "field " << id << ", key " << key);
            TypeEntries();
            if (Row().enterIcon == Icon::None) {
                ExpectNoBox([&] { PressKey(Page(), id, key); });
            } else {
                ExpectMessage(ExpectBox([&] { PressKey(Page(), id, key); }), Page(),
                              pagetest::Text(Row().enterMessage), Row().enterIcon);
            }
            ExpectFields(Row().afterEnter);
            EXPECT_EQ(State().label,
                      Row().labelAfterEnter != nullptr ? Row().labelAfterEnter : pagetest::NewToken().label);
        }
    }
}

TEST_P(EveryPageTest, CancelAndEscapeKeepThePageAndAskNothingOfTheToken) {
    CreateToken();
    Page();
    wrap.clearLog();
    std::vector<std::function<void()>> keys;
    if (Row().cancel != 0) {
        keys.emplace_back([&] { Click(Page(), Row().cancel); });
    }
    for (int id : Row().escapeFields) {
        keys.emplace_back([&, id] { PressKey(Page(), id, Qt::Key_Escape); });
    }
    ASSERT_FALSE(keys.empty());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "key " << i << " (Cancel first where there is one)");
        TypeEntries();
        ExpectSomethingToEmpty(Row().afterEscape);
        ExpectNoBox(keys[i]);
        ExpectFields(Row().afterEscape);
    }
    EXPECT_TRUE(wrap.callLog().empty()) << testing::PrintToString(wrap.callLog());
}

constexpr int kPinFields[] = {120, 121, 122}; // current, new, confirmation on both PIN change pages

const std::vector<FieldAfter> kPinFieldsEmpty = {
    {120, After::Empty}, {121, After::Empty}, {122, After::Empty}};
const std::vector<FieldAfter> kPinFieldsTyped = {
    {120, After::Typed}, {121, After::Typed}, {122, After::Typed}};

const PageRow kChangePin{
    .name = "ChangePin",
    .make = &EveryPageTest::Make<CPinCode>,
    .captions = {{1042, LangKey::kChangePinTitle},
                 {116, LangKey::kChangePinTitle},
                 {117, LangKey::kCurrentPin},
                 {118, LangKey::kNewPin},
                 {119, LangKey::kConfirmNewPin},
                 {123, LangKey::kAcceptButton},
                 {124, LangKey::kCancelButton}},
    .hidden = {116},
    .masked = {std::begin(kPinFields), std::end(kPinFields)},
    .framed = {std::begin(kPinFields), std::end(kPinFields)},
    .flat = {},
    .coloured = {std::begin(kPinFields), std::end(kPinFields)},
    .leaveTo = 123,
    .uncoloured = {},
    .typed = {{120, kUserPin}, {121, "135792"}, {122, "Other-135793"}},
    .clickAfterTyping = 0,
    .enterFields = {std::begin(kPinFields), std::end(kPinFields)},
    .enterMessage = LangKey::kPinMismatch,
    .enterIcon = Icon::Warning,
    .labelAfterEnter = nullptr,
    .afterEnter = kPinFieldsTyped,
    .cancel = 124,
    .escapeFields = {std::begin(kPinFields), std::end(kPinFields)},
    .afterEscape = kPinFieldsEmpty,
};

const PageRow kChangeSoPin{
    .name = "ChangeSoPin",
    .make = &EveryPageTest::Make<CChangeSOPIN>,
    .captions = {{1003, LangKey::kChangeSoPinEntry},
                 {116, LangKey::kChangeSoPinEntry},
                 {117, LangKey::kCurrentSoPin},
                 {118, LangKey::kNewSoPin},
                 {119, LangKey::kConfirmNewSoPin},
                 {123, LangKey::kAcceptButton},
                 {124, LangKey::kCancelButton}},
    .hidden = {116},
    .masked = {std::begin(kPinFields), std::end(kPinFields)},
    .framed = {},
    .flat = {std::begin(kPinFields), std::end(kPinFields)},
    .coloured = {std::begin(kPinFields), std::end(kPinFields)},
    .leaveTo = 123,
    .uncoloured = {},
    .typed = {{120, kSoPin}, {121, "New-So-1357"}, {122, "Other-135793"}},
    .clickAfterTyping = 0,
    .enterFields = {std::begin(kPinFields), std::end(kPinFields)},
    .enterMessage = LangKey::kPinMismatch,
    .enterIcon = Icon::Warning,
    .labelAfterEnter = nullptr,
    .afterEnter = kPinFieldsTyped,
    .cancel = 124,
    .escapeFields = {std::begin(kPinFields), std::end(kPinFields)},
    .afterEscape = kPinFieldsEmpty,
};

// The serial number (1086) is no entry: Cancel and Escape leave it.
const PageRow kResetPin{
    .name = "ResetPin",
    .make = &EveryPageTest::Make<CResetPIN>,
    .captions = {{1077, LangKey::kResetPinEntry},
                 {1078, LangKey::kSoPin},
                 {1079, LangKey::kNewPin},
                 {1080, LangKey::kConfirmNewPin},
                 {1085, LangKey::kSerialNumberLabel},
                 {1, LangKey::kAcceptButton},
                 {2, LangKey::kCancelButton}},
    .hidden = {},
    .masked = {},
    .framed = {},
    .flat = {},
    .coloured = {1081, 1082, 1083},
    .leaveTo = 1,
    .uncoloured = {},
    .typed = {{1081, kSoPin}, {1082, "135792"}, {1083, "135793"}},
    .clickAfterTyping = 0,
    .enterFields = {1081, 1082, 1083},
    .enterMessage = LangKey::kPinMismatch,
    .enterIcon = Icon::Warning,
    .labelAfterEnter = nullptr,
    .afterEnter = {{1081, After::Typed}, {1082, After::Typed}, {1083, After::Typed}, {1086, After::AsShown}},
    .cancel = 2,
    .escapeFields = {1081, 1082, 1083},
    .afterEscape = {{1081, After::Empty}, {1082, After::Empty}, {1083, After::Empty}, {1086, After::AsShown}},
};

// Escape leaves the new name for another try; Enter renames the token.
const PageRow kChangeTokenName{
    .name = "ChangeTokenName",
    .make = &EveryPageTest::Make<CChangeTokenName>,
    .captions = {{1038, LangKey::kChangeTokenNameEntry},
                 {1008, LangKey::kChangeTokenNameEntry},
                 {1014, LangKey::kCurrentTokenName},
                 {1010, LangKey::kNewTokenName},
                 {1, LangKey::kAcceptButton}},
    .hidden = {1008},
    .masked = {},
    .framed = {1006},
    .flat = {},
    .coloured = {1006},
    .leaveTo = 1,
    .uncoloured = {},
    .typed = {{1006, "Sở Tài chính"}},
    .clickAfterTyping = 0,
    .enterFields = {1006},
    .enterMessage = LangKey::kTokenNameChanged,
    .enterIcon = Icon::Information,
    .labelAfterEnter = "Sở Tài chính",
    .afterEnter = {{1006, After::Empty}},
    .cancel = 0,
    .escapeFields = {1006},
    .afterEscape = {{1006, After::Typed}},
};

// The captions keep the page's own texts. The code field (1058) keeps its colours; Cancel and Escape
// put the default SO PIN back.
const PageRow kGenUC{
    .name = "GenUC",
    .make = &EveryPageTest::Make<CGenUC>,
    .captions = {{1005, u"Phát sinh mã UC"},
                 {1053, u"Mã ngẫu nhiên"},
                 {1054, u"Mã SOPIN"},
                 {1055, u"Mã RPC"},
                 {123, LangKey::kAcceptButton},
                 {124, LangKey::kCancelButton}},
    .hidden = {1052},
    .masked = {},
    .framed = {},
    .flat = {},
    .coloured = {1056, 1057},
    .leaveTo = 1058,
    .uncoloured = {1058},
    .typed = {{1057, "Other-SO-PIN"}, {1056, "1234"}},
    .clickAfterTyping = 123,
    .enterFields = {1056, 1057},
    .enterMessage = {},
    .enterIcon = Icon::None,
    .labelAfterEnter = nullptr,
    .afterEnter = {{1056, After::Typed}, {1057, After::Typed}, {1058, After::Filled}},
    .cancel = 124,
    .escapeFields = {1056},
    .afterEscape = {{1056, After::Empty}, {1057, After::AsShown}, {1058, After::Empty}},
};

// Neither Enter nor Escape initialises the token or changes an entry; no field changes colour.
const PageRow kInitToken{
    .name = "InitToken",
    .make = &EveryPageTest::Make<CInitToken>,
    .captions = {{1002, LangKey::kInitTokenEntry},
                 {1070, LangKey::kInitTokenEntry},
                 {1069, u"Token name"},
                 {1066, u"PIN max count"},
                 {123, u"Khởi tạo"}},
    .hidden = {1070},
    .masked = {},
    .framed = {},
    .flat = {},
    .coloured = {},
    .leaveTo = 0,
    .uncoloured = {1064, 1063, 1062, 1061, 1060},
    .typed = {},
    .clickAfterTyping = 0,
    .enterFields = {1064, 1063, 1062, 1061, 1060},
    .enterMessage = {},
    .enterIcon = Icon::None,
    .labelAfterEnter = nullptr,
    .afterEnter = {{1064, After::AsShown},
                   {1063, After::AsShown},
                   {1062, After::AsShown},
                   {1061, After::AsShown},
                   {1060, After::AsShown}},
    .cancel = 0,
    .escapeFields = {1064, 1063, 1062, 1061, 1060},
    .afterEscape = {{1064, After::AsShown},
                    {1063, After::AsShown},
                    {1062, After::AsShown},
                    {1061, After::AsShown},
                    {1060, After::AsShown}},
};

INSTANTIATE_TEST_SUITE_P(Pages, EveryPageTest,
                         ::testing::Values(&kChangePin, &kChangeSoPin, &kResetPin, &kChangeTokenName, &kGenUC,
                                           &kInitToken),
                         [](const auto& info) { return std::string(info.param->name); });

} // namespace
