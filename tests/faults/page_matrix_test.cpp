// The fault matrix of the pages' commands: each page command is worked through its controls, every
// middleware call it makes fails once with each answer, and every message box it shows must be one its
// failure handling can show. The allowed texts are listed per page from the page's code paths (language
// keys and the numbers they are followed by), never taken from a run.
#include "pages/change_pin_page.h"
#include "pages/change_so_pin_page.h"
#include "tests/faults/fault_matrix.h"
#include "tests/pages/page_fixture.h"

#include <QRegularExpression>
#include <functional>
#include <memory>

namespace {

using faultmatrix::Fault;
using faultmatrix::Outcome;

constexpr char kNewPin[] = "135790";
constexpr char kNewSoPin[] = "So-Pin#1357";

// A text a page may show: the whole text of a key, or the key's text followed by a number ("left") or
// by "left/limit".
QRegularExpression Exactly(int key) {
    return QRegularExpression("^" + QRegularExpression::escape(pagetest::Text(key)) + "$");
}
QRegularExpression WithNumber(int key, bool withLimit) {
    return QRegularExpression("^" + QRegularExpression::escape(pagetest::Text(key)) +
                              (withLimit ? "\\d+/\\d+$" : "\\d+$"));
}
QRegularExpression LengthLimits() {
    return QRegularExpression("^" + QRegularExpression::escape(pagetest::LengthText(4, 16)) + "$");
}

struct PageRow {
    const char* name;
    faultmatrix::Pins pins;
    // Creates the page, types its entries and runs its command; the boxes are read by the caller.
    std::function<std::unique_ptr<QWidget>(pagetest::PageTest& test)> run;
    int doneKey; // the message of success
    std::function<std::vector<QRegularExpression>()> allowed;
};

void PrintTo(const PageRow& row, std::ostream* os) {
    *os << row.name;
}

class PageFaultMatrix : public pagetest::PageTest, public ::testing::WithParamInterface<PageRow> {
public:
    // Expose the fixture's helpers to the table's rows.
    using PageTest::Click;
    using PageTest::ShowPage;
    using PageTest::Type;
    template <class Page> Page* Make() { return CreatePage<Page>(); }
};

// Both PIN change pages share CheckPinEntries and TellTriesLeft: key 300 (characters), 50 (no token),
// the length limits, 52 (confirmation), then the done key, or 53 (locked) or the tries key with the
// tries left (the SO page with its limit).
std::vector<QRegularExpression> PinChangeTexts(int doneKey, int triesKey, bool so) {
    return {Exactly(300),     Exactly(50), LengthLimits(),          Exactly(52),
            Exactly(doneKey), Exactly(53), WithNumber(triesKey, so)};
}

template <class Page>
std::unique_ptr<QWidget> ChangePin(PageFaultMatrix& test, const char* current, const char* next) {
    Page* page = test.Make<Page>();
    test.ShowPage(page);
    PageFaultMatrix::Type(page, 120, QString::fromLatin1(current));
    PageFaultMatrix::Type(page, 121, QString::fromLatin1(next));
    PageFaultMatrix::Type(page, 122, QString::fromLatin1(next));
    PageFaultMatrix::Click(page, 123);
    return std::unique_ptr<QWidget>(page);
}

const PageRow kPages[] = {
    {"CPinCode",
     {{pagetest::kUserPin, kNewPin}, {}},
     [](pagetest::PageTest& t) {
         return ChangePin<CPinCode>(static_cast<PageFaultMatrix&>(t), pagetest::kUserPin, kNewPin);
     },
     55,
     [] { return PinChangeTexts(55, 54, false); }},
    {"CChangeSOPIN",
     {{pagetest::kUserPin}, {pagetest::kSoPin, kNewSoPin}},
     [](pagetest::PageTest& t) {
         return ChangePin<CChangeSOPIN>(static_cast<PageFaultMatrix&>(t), pagetest::kSoPin, kNewSoPin);
     },
     68,
     [] { return PinChangeTexts(68, 67, true); }},
};

TEST_P(PageFaultMatrix, EveryFailingCallShowsAnAllowedMessageAndLeavesTheTokenWhole) {
    const PageRow& row = GetParam();
    const std::vector<QRegularExpression> allowed = row.allowed();
    const faultmatrix::Operation operation{
        row.name,
        row.pins,
        [this] { faultmatrix::FreshToken(env, pagetest::NewToken()); },
        [&](const Fault*) {
            MessageBox::ResetTestState();
            for (int i = 0; i < 4; ++i) {
                MessageBox::QueueAnswer(MessageBox::Answer::Ok);
            }
            std::unique_ptr<QWidget> page = row.run(*this);
            page.reset();
            const std::vector<MessageBox::Shown> boxes = MessageBox::TakeShown();
            MessageBox::ResetTestState();
            Outcome outcome{false, {}};
            for (const MessageBox::Shown& box : boxes) {
                const bool known =
                    std::any_of(allowed.begin(), allowed.end(),
                                [&](const QRegularExpression& re) { return re.match(box.text).hasMatch(); });
                if (!known) {
                    outcome.problem +=
                        "a message its failure handling cannot show: \"" + box.text.toStdString() + "\" ";
                }
                if (box.text == pagetest::Text(row.doneKey)) {
                    outcome.succeeded = true;
                }
            }
            if (boxes.size() > 1) {
                outcome.problem += "more than one message";
            }
            return outcome;
        },
        {}};
    faultmatrix::Matrix matrix(env);
    const faultmatrix::Figures figures = matrix.Run(operation);
    EXPECT_TRUE(figures.problems.empty()) << figures.Report();
}

INSTANTIATE_TEST_SUITE_P(Pages, PageFaultMatrix, ::testing::ValuesIn(kPages),
                         [](const ::testing::TestParamInfo<PageRow>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
