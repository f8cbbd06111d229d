// The fault matrix of the pages' commands: each page command is worked through its controls, every
// middleware call it makes fails once with each answer, and every message box it shows must be one its
// failure handling can show. The allowed texts are listed per page from the page's code paths (language
// keys and the numbers they are followed by), never taken from a run.
#include "csp/key_request_text.h"
#include "pages/certificates_page.h"
#include "pages/change_pin_page.h"
#include "pages/change_so_pin_page.h"
#include "pages/change_token_name_page.h"
#include "pages/init_token_page.h"
#include "pages/key_request_dialog.h"
#include "pages/pfx_password_dialog.h"
#include "pages/reset_pin_page.h"
#include "tests/faults/fault_matrix.h"
#include "tests/pages/page_fixture.h"
#include "tests/support/test_pki.h"
#include "token/certificates.h"
#include "token/operations.h"
#include "widgets/dir_tree_ctrl.h"
#include "widgets/file_dialog.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTreeWidgetItem>
#include <filesystem>
#include <functional>
#include <memory>

namespace {

using faultmatrix::Fault;
using faultmatrix::Outcome;

constexpr char kNewPin[] = "135790";
constexpr char kNewSoPin[] = "So-Pin#1357";

// A text a page may show: the whole text of a key, or the key's text followed by a number ("left") or
// by "left/limit".
QRegularExpression Exactly(LangKey key) {
    return QRegularExpression("^" + QRegularExpression::escape(pagetest::Text(key)) + "$");
}
QRegularExpression WithNumber(LangKey key, bool withLimit) {
    return QRegularExpression("^" + QRegularExpression::escape(pagetest::Text(key)) +
                              (withLimit ? "\\d+/\\d+$" : "\\d+$"));
}
QRegularExpression LengthLimits() {
    return QRegularExpression("^" + QRegularExpression::escape(pagetest::LengthText(4, 16)) + "$");
}

// Where the certificates page's key request command writes its request (the success text names it).
std::string g_pageRequestPath;

struct PageRow {
    const char* name;
    faultmatrix::Pins pins;
    // Creates the page, types its entries and runs its command; the boxes are read by the caller.
    std::function<std::unique_ptr<QWidget>(pagetest::PageTest& test)> run;
    std::function<QString()> done; // the message of success
    std::function<std::vector<QRegularExpression>()> allowed;
    // Makes the token and whatever the command works on; empty: a fresh token.
    std::function<void(pagetest::PageTest& test)> prepare = {};
    bool removesSeveral = false;
};

void PrintTo(const PageRow& row, std::ostream* os) {
    *os << row.name;
}

class PageFaultMatrix : public pagetest::PageTest, public ::testing::WithParamInterface<PageRow> {
public:
    // Expose the fixture's helpers to the table's rows.
    using PageTest::Click;
    using PageTest::PressKey;
    using PageTest::ShowPage;
    using PageTest::Type;
    template <class Page> Page* Make() { return CreatePage<Page>(); }

    // The certificates page's commands start from a token with a key pair and its certificate in
    // "{pair-A}" and a key pair without one in "{keys-B}", and the page logged in (or, for the login
    // itself, not yet).
    void PrepareCertificates(bool logIn) {
        certificates.reset();
        g_selectedContainer.clear();
        g_loginPin = SecureText();
        ClearCertificateTable();
        faultmatrix::FreshToken(env, pagetest::NewToken());
        MakeFiles();
        {
            TokenContext filler;
            ASSERT_EQ(OpenTokenSession(filler), kSessionOpen);
            ASSERT_EQ(LoginUser(filler, u"246813"), kStatusOk);
            CK_FUNCTION_LIST* f = filler.functionList;
            testpki::KeyPtr a = testpki::PoolRsaKey(0);
            ASSERT_EQ(testpki::PutCertificate(f, filler.session, alpha, testpki::DerName({{"CN", "Alpha"}}),
                                              "{pair-A}", "Alpha"),
                      CKR_OK);
            for (const auto& [key, container] :
                 {std::pair{a.get(), "{pair-A}"}, std::pair{testpki::PoolRsaKey(1).release(), "{keys-B}"}}) {
                testpki::KeyObjects options;
                options.container = container;
                options.id = testpki::Sha1(testpki::Modulus(key));
                options.label = std::string("key ") + container;
                ASSERT_EQ(testpki::PutRsaKey(f, filler.session, key, options), CKR_OK);
                if (key != a.get()) {
                    EVP_PKEY_free(key);
                }
            }
        }
        env.functions()->C_Finalize(nullptr);
        certificates.reset(CreatePage<CCertificates>());
        certificates->ResetToLoginView();
        ShowPage(certificates.get());
        if (logIn) {
            Type(certificates.get(), 130, QString::fromLatin1(pagetest::kUserPin));
            Click(certificates.get(), 123);
            ASSERT_EQ(certificates->m_loggedIn, 1);
            certificates->Tree()->expandAll();
        }
    }
    void MakeFiles() {
        if (!alpha.empty()) {
            return;
        }
        // Made once: certificates carry their time, and every run must store the same bytes.
        alpha = testpki::Der(testpki::MakeCertificate(testpki::PoolRsaKey(0).get(), "Alpha").get());
        testpki::WriteFile(
            File("b.cer"),
            testpki::Der(testpki::MakeCertificate(testpki::PoolRsaKey(1).get(), "Beta").get()));
        testpki::KeyPtr c = testpki::PoolRsaKey(2);
        testpki::WriteFile(File("c.pfx"),
                           testpki::Pkcs12(c.get(), testpki::MakeCertificate(c.get(), "Gamma").get(), {},
                                           "pfx-pass", "Gamma key"));
    }
    std::string File(const std::string& name) const { return files.path() + "/" + name; }

    // Runs a command of the tree's context menu as a right click inside the tree would.
    // Runs a command from a right click inside the tree: at `item`, which the click selects, or at the
    // tree's centre.
    void RunCommand(int command, QTreeWidgetItem* item = nullptr) {
        CCertificates::SetContextMenuHookForTests([command](QMenu& menu, const QPoint&) -> QAction* {
            for (QAction* action : menu.actions()) {
                if (action->data().toInt() == command) {
                    return action;
                }
            }
            return nullptr;
        });
        CDirTreeCtrl* tree = certificates->Tree();
        const QPoint inside = item != nullptr
                                  ? tree->viewport()->mapTo(tree, tree->visualItemRect(item).center())
                                  : tree->rect().center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, tree->mapTo(certificates.get(), inside),
                                tree->mapToGlobal(inside));
        QApplication::sendEvent(certificates.get(), &event);
        CCertificates::SetContextMenuHookForTests({});
        // The installation and the import show their outcome once their worker has ended.
        if (command == CCertificates::kInstallCommand || command == CCertificates::kImportPfxCommand) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !certificates->WorkRunning(); }, 180000));
        }
    }

    void TearDown() override {
        certificates.reset();
        CCPasswordPFX::SetModalHookForTests({});
        CKeyRequestDialog::SetModalHookForTests({});
    }

    // The key request the matrix's run of the fourth command asks for.
    KeyRequest GeneratedRequest() const {
        KeyRequest request;
        request.subject.commonName = "Gen";
        request.path = g_pageRequestPath = File("page.csr");
        return request;
    }

    std::unique_ptr<CCertificates> certificates;
    testsupport::TempDirectory files;
    testpki::Bytes alpha;
};

// Both PIN change pages share CheckPinEntries and TellTriesLeft: the characters, no token, the length
// limits, the confirmation, then the done key, or the locked PIN or the tries key with the tries left (the
// SO page with its limit).
std::vector<QRegularExpression> PinChangeTexts(LangKey doneKey, LangKey triesKey, bool so) {
    return {Exactly(LangKey::kPinCharacters), Exactly(LangKey::kNoToken), LengthLimits(),
            Exactly(LangKey::kPinMismatch),   Exactly(doneKey),           Exactly(LangKey::kPinLocked),
            WithNumber(triesKey, so)};
}

// Creates and shows the page, types each (field, text) and clicks the button.
template <class Page>
std::unique_ptr<QWidget> Work(PageFaultMatrix& test,
                              std::initializer_list<std::pair<int, const char*>> entries, int button) {
    Page* page = test.Make<Page>();
    test.ShowPage(page);
    for (const auto& [id, text] : entries) {
        PageFaultMatrix::Type(page, id, QString::fromUtf8(text));
    }
    PageFaultMatrix::Click(page, button);
    return std::unique_ptr<QWidget>(page);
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
     [] { return pagetest::Text(LangKey::kPinChanged); },
     [] { return PinChangeTexts(LangKey::kPinChanged, LangKey::kWrongPinTriesLeft, false); }},
    {"CChangeSOPIN",
     {{pagetest::kUserPin}, {pagetest::kSoPin, kNewSoPin}},
     [](pagetest::PageTest& t) {
         return ChangePin<CChangeSOPIN>(static_cast<PageFaultMatrix&>(t), pagetest::kSoPin, kNewSoPin);
     },
     [] { return pagetest::Text(LangKey::kSoPinChanged); },
     [] { return PinChangeTexts(LangKey::kSoPinChanged, LangKey::kWrongSoPinTriesOfLimit, true); }},
    // CheckPinEntries' texts, the unlocked text, 53 or key 65 with the SO tries left, 170 when anything
    // throws; a refused new PIN shows nothing.
    {"CResetPIN",
     {{pagetest::kUserPin, kNewPin}, {pagetest::kSoPin}},
     [](pagetest::PageTest& t) {
         return Work<CResetPIN>(static_cast<PageFaultMatrix&>(t),
                                {{1081, pagetest::kSoPin}, {1082, kNewPin}, {1083, kNewPin}}, 1);
     },
     [] { return pagetest::Text(LangKey::kUnlockedMessage); },
     [] {
         return std::vector<QRegularExpression>{Exactly(LangKey::kPinCharacters),
                                                Exactly(LangKey::kNoToken),
                                                LengthLimits(),
                                                Exactly(LangKey::kPinMismatch),
                                                Exactly(LangKey::kUnlockedMessage),
                                                Exactly(LangKey::kPinLocked),
                                                WithNumber(LangKey::kWrongSoPinTriesLeft, false),
                                                Exactly(LangKey::kUnblockFailed)};
     }},
    // 83 (empty name), 50, 84 (renamed), or why the name was refused: 304, 305, 306.
    {"CChangeTokenName",
     {{pagetest::kUserPin}, {}},
     [](pagetest::PageTest& t) {
         return Work<CChangeTokenName>(static_cast<PageFaultMatrix&>(t), {{1006, "Renamed"}}, 1);
     },
     [] { return pagetest::Text(LangKey::kTokenNameChanged); },
     [] {
         return std::vector<QRegularExpression>{
             Exactly(LangKey::kEnterTokenName),   Exactly(LangKey::kNoToken),
             Exactly(LangKey::kTokenNameChanged), Exactly(LangKey::kTokenNameCharacters),
             Exactly(LangKey::kTokenNameTooLong), Exactly(LangKey::kTokenNameRefused)};
     }},
    // 69 (an empty entry), 301 (characters), 50, the length limits, 70 (retry limits), 71 (done); a
    // refusal shows nothing.
    {"CInitToken",
     {{pagetest::kUserPin, "975310"}, {pagetest::kSoPin, "So-Moi-1357"}},
     [](pagetest::PageTest& t) {
         return Work<CInitToken>(
             static_cast<PageFaultMatrix&>(t),
             {{1064, "Kho Token 7"}, {1063, "So-Moi-1357"}, {1062, "975310"}, {1061, "10"}, {1060, "4"}},
             123);
     },
     [] { return pagetest::Text(LangKey::kTokenInitialised); },
     [] {
         return std::vector<QRegularExpression>{
             Exactly(LangKey::kFillEveryField),   Exactly(LangKey::kInitCharacters),
             Exactly(LangKey::kNoToken),          LengthLimits(),
             Exactly(LangKey::kRetryLimitDigits), Exactly(LangKey::kTokenInitialised)};
     }},
    // The certificates page's login: 300, 50, the length limits, 53 or key 54 with the tries left; no
    // message when it logs in and lists.
    {"CCertificatesLogin",
     {{pagetest::kUserPin}, {}},
     [](pagetest::PageTest& t) {
         auto& test = static_cast<PageFaultMatrix&>(t);
         PageFaultMatrix::Type(test.certificates.get(), 130, QString::fromLatin1(pagetest::kUserPin));
         PageFaultMatrix::Click(test.certificates.get(), 123);
         return std::unique_ptr<QWidget>(test.certificates.release());
     },
     {},
     [] {
         return std::vector<QRegularExpression>{Exactly(LangKey::kPinCharacters), Exactly(LangKey::kNoToken),
                                                LengthLimits(), Exactly(LangKey::kPinLocked),
                                                WithNumber(LangKey::kWrongPinTriesLeft, false)};
     },
     [](pagetest::PageTest& t) { static_cast<PageFaultMatrix&>(t).PrepareCertificates(false); }},
    // Install: the question 80, then 58 (installed) or 59 (refused), or 440 when the token the login was
    // made on cannot be confirmed before the work.
    {"CCertificatesInstall",
     {{pagetest::kUserPin}, {}},
     [](pagetest::PageTest& t) {
         auto& test = static_cast<PageFaultMatrix&>(t);
         FileDialog::QueueFileName(QString::fromStdString(test.File("b.cer")));
         MessageBox::ResetTestState();
         MessageBox::QueueAnswer(MessageBox::Answer::Yes);
         MessageBox::QueueAnswer(MessageBox::Answer::Ok);
         test.RunCommand(CCertificates::kInstallCommand);
         return std::unique_ptr<QWidget>(test.certificates.release());
     },
     [] { return pagetest::Text(LangKey::kCertificateInstalled); },
     [] {
         return std::vector<QRegularExpression>{
             Exactly(LangKey::kInstallQuestion), Exactly(LangKey::kCertificateInstalled),
             Exactly(LangKey::kCertificateNotInstalled), Exactly(LangKey::kTokenChanged)};
     },
     [](pagetest::PageTest& t) { static_cast<PageFaultMatrix&>(t).PrepareCertificates(true); }},
    // PFX import: the question 80, then 89 (imported), 102 (wrong password) or 101 (any other failure); 440
    // as for the installation.
    {"CCertificatesImportPfx",
     {{pagetest::kUserPin}, {}},
     [](pagetest::PageTest& t) {
         auto& test = static_cast<PageFaultMatrix&>(t);
         CCPasswordPFX::SetModalHookForTests([](CCPasswordPFX& dialog) {
             PageFaultMatrix::Type(&dialog, 1075, QStringLiteral("pfx-pass"));
             PageFaultMatrix::PressKey(&dialog, 1075, Qt::Key_Return);
         });
         FileDialog::QueueFileName(QString::fromStdString(test.File("c.pfx")));
         MessageBox::ResetTestState();
         MessageBox::QueueAnswer(MessageBox::Answer::Yes);
         MessageBox::QueueAnswer(MessageBox::Answer::Ok);
         test.RunCommand(CCertificates::kImportPfxCommand);
         return std::unique_ptr<QWidget>(test.certificates.release());
     },
     [] { return pagetest::Text(LangKey::kPfxImported); },
     [] {
         return std::vector<QRegularExpression>{
             Exactly(LangKey::kInstallQuestion), Exactly(LangKey::kPfxImported),
             Exactly(LangKey::kPfxNotImported), Exactly(LangKey::kPfxWrongPassword),
             Exactly(LangKey::kTokenChanged)};
     },
     [](pagetest::PageTest& t) { static_cast<PageFaultMatrix&>(t).PrepareCertificates(true); }},
    // Deleting a whole group asks first, then shows nothing (56 only when nothing is selected, 440 when
    // the token cannot be confirmed).
    {"CCertificatesDeleteGroup",
     {{pagetest::kUserPin}, {}},
     [](pagetest::PageTest& t) {
         auto& test = static_cast<PageFaultMatrix&>(t);
         const auto items = test.certificates->Tree()->findItems(QStringLiteral("Alpha"),
                                                                 Qt::MatchExactly | Qt::MatchRecursive);
         MessageBox::ResetTestState();
         MessageBox::QueueAnswer(items.isEmpty() ? MessageBox::Answer::Ok : MessageBox::Answer::Yes);
         MessageBox::QueueAnswer(MessageBox::Answer::Ok); // 440, when the token cannot be confirmed
         test.RunCommand(CCertificates::kDeleteCommand, items.isEmpty() ? nullptr : items.front());
         return std::unique_ptr<QWidget>(test.certificates.release());
     },
     {},
     [] {
         return std::vector<QRegularExpression>{
             Exactly(LangKey::kNothingSelected), Exactly(LangKey::kTokenChanged),
             QRegularExpression(
                 "^" +
                 QRegularExpression::escape(pagetest::Text(LangKey::kDeleteGroupQuestion)
                                                .arg(QStringLiteral("Alpha"), QStringLiteral("{pair-A}"))) +
                 "$")};
     },
     [](pagetest::PageTest& t) { static_cast<PageFaultMatrix&>(t).PrepareCertificates(true); },
     true},
    // A key made on the token with its request: the outcome texts 390-399 (the file named where the
    // text names it), after the worker ends, or 440 as for the installation.
    {"CCertificatesKeyRequest",
     {{pagetest::kUserPin}, {}},
     [](pagetest::PageTest& t) {
         auto& test = static_cast<PageFaultMatrix&>(t);
         const KeyRequest request = test.GeneratedRequest();
         std::filesystem::remove(request.path);
         CKeyRequestDialog::SetModalHookForTests(
             [path = QString::fromStdString(request.path)](CKeyRequestDialog& d) {
                 d.SubjectEdit(SubjectField::CommonName)->setText(QStringLiteral("Gen"));
                 d.PathEdit()->setText(path);
                 QTest::mouseClick(d.OkButton(), Qt::LeftButton);
             });
         test.RunCommand(CCertificates::kKeyRequestCommand);
         EXPECT_TRUE(QTest::qWaitFor([&] { return !test.certificates->WorkRunning(); }, 180000));
         return std::unique_ptr<QWidget>(test.certificates.release());
     },
     [] {
         KeyRequest request;
         request.path = g_pageRequestPath;
         return QString::fromStdU16String(KeyRequestOutcomeText(kCspOk, request));
     },
     [] {
         std::vector<QRegularExpression> texts;
         for (int key = KeyNumber(LangKey::kRequestDone); key <= KeyNumber(LangKey::kRequestFailed); ++key) {
             QString text = QRegularExpression::escape(pagetest::Text(static_cast<LangKey>(key)));
             text.replace(QStringLiteral("\\%s"), QStringLiteral(".*"));
             texts.emplace_back("^" + text + "$");
         }
         texts.push_back(Exactly(LangKey::kTokenChanged));
         return texts;
     },
     [](pagetest::PageTest& t) { static_cast<PageFaultMatrix&>(t).PrepareCertificates(true); }},
};

TEST_P(PageFaultMatrix, EveryFailingCallShowsAnAllowedMessageAndLeavesTheTokenWhole) {
    const PageRow& row = GetParam();
    const std::vector<QRegularExpression> allowed = row.allowed();
    const faultmatrix::Operation operation{
        row.name,
        row.pins,
        [this, &row] {
            if (row.prepare) {
                row.prepare(*this);
            } else {
                faultmatrix::FreshToken(env, pagetest::NewToken());
            }
        },
        [&](const Fault*) {
            MessageBox::ResetTestState();
            for (int i = 0; i < 4; ++i) {
                MessageBox::QueueAnswer(MessageBox::Answer::Ok);
            }
            std::unique_ptr<QWidget> page = row.run(*this);
            page.reset();
            const std::vector<MessageBox::Shown> boxes = MessageBox::TakeShown();
            MessageBox::ResetTestState();
            FileDialog::ResetTestState();
            Outcome outcome{row.done ? std::optional<bool>(false) : std::nullopt, {}};
            for (const MessageBox::Shown& box : boxes) {
                const bool known =
                    std::any_of(allowed.begin(), allowed.end(),
                                [&](const QRegularExpression& re) { return re.match(box.text).hasMatch(); });
                if (!known) {
                    outcome.problem +=
                        "a message its failure handling cannot show: \"" + box.text.toStdString() + "\" ";
                }
                if (row.done && box.text == row.done()) {
                    outcome.succeeded = true;
                }
            }
            // A question before the command (install, import) is not an outcome; one message at most is.
            if (std::count_if(boxes.begin(), boxes.end(), [](const MessageBox::Shown& box) {
                    return box.icon != MessageBox::Icon::Question;
                }) > 1) {
                outcome.problem += "more than one message";
            }
            return outcome;
        },
        {},
        row.removesSeveral};
    faultmatrix::Matrix matrix(env);
    const faultmatrix::Figures figures = matrix.Run(operation);
    EXPECT_TRUE(figures.problems.empty()) << figures.Report();
}

INSTANTIATE_TEST_SUITE_P(Pages, PageFaultMatrix, ::testing::ValuesIn(kPages),
                         [](const ::testing::TestParamInfo<PageRow>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
