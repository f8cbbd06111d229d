// The key request dialog (CKeyRequestDialog) worked through its controls, and the certificates page's
// command that runs it: a key made on the software token and a certificate request signed with it.
#include "pages/key_request_dialog.h"
#include "tests/pages/certificates_fixture.h"
#include "widgets/file_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

using certtest::CertificatesPageTest;
using certtest::Concat;
using certtest::Group;
using certtest::kCertLeaf;
using certtest::kPrivateLeaf;
using certtest::kPublicLeaf;
using certtest::Outline;
using Icon = MessageBox::Icon;
using Answer = MessageBox::Answer;

// Types into a field with key events, one character at a time, as PageTest::Type does for pages.
void TypeInto(QLineEdit* field, const QString& text) {
    // Clearing first makes the text replace what was there; with an empty text the field simply
    // ends up empty, which the refusal rows use.
    field->setText(QString());
    field->setFocus();
    for (QChar c : text) {
        // The key code is unknown on purpose: the line edit inserts the event's text, so letters
        // without a key of their own can be typed, and a combining mark arrives as an event by
        // itself.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
        QApplication::sendEvent(field, &release);
    }
}

// A name as the dialog names it in a refusal: its label without a colon.
QString LabelName(const CKeyRequestDialog& dialog, SubjectField field) {
    // Taken from the label on screen, so the expected message follows the language in use.
    QString name = dialog.SubjectLabel(field)->text();
    while (name.endsWith(u':')) {
        name.chop(1);
    }
    return name;
}

class KeyRequestDialogTest : public pagetest::PageTest {
protected:
    // Built after the base fixture, whose Area() gives its parent, and destroyed before it.
    CKeyRequestDialog dialog{Area()};
};

TEST_F(KeyRequestDialogTest, StartsWithItsDefaultsAndTexts) {
    EXPECT_EQ(dialog.windowTitle(), pagetest::Text(LangKey::kKeyRequestTitle));
    // Pairs each field with its own text key, so two labels set the wrong way round would be
    // caught.
    const struct {
        SubjectField field;
        LangKey key;
    } labels[] = {{SubjectField::CommonName, LangKey::kCommonNameLabel},
                  {SubjectField::Organization, LangKey::kOrganizationLabel},
                  {SubjectField::OrganizationalUnit, LangKey::kOrganizationalUnitLabel},
                  {SubjectField::Locality, LangKey::kLocalityLabel},
                  {SubjectField::State, LangKey::kStateLabel},
                  {SubjectField::Country, LangKey::kCountryLabel},
                  {SubjectField::Email, LangKey::kEmailLabel},
                  {SubjectField::Id, LangKey::kIdNumberLabel}};
    for (const auto& label : labels) {
        EXPECT_EQ(dialog.SubjectLabel(label.field)->text(), pagetest::Text(label.key));
    }
    EXPECT_EQ(dialog.SubjectEdit(SubjectField::Country)->text(), "VN");
    EXPECT_FALSE(dialog.SubjectEdit(SubjectField::Id)->isEnabled()) << "no identity number without its kind";
    EXPECT_EQ(dialog.IdKindBox()->count(), 4);
    EXPECT_EQ(dialog.KeySizeBox()->count(), 3);
    EXPECT_EQ(dialog.OkButton()->text(), pagetest::Text(LangKey::kGenerateButton));

    // The request is read without running the dialog: Request() reports the controls as they
    // stand, here with nothing chosen or typed.
    const KeyRequest request = dialog.Request();
    EXPECT_EQ(request.bits, 2048u);
    EXPECT_EQ(request.usage, KeyUsageChoice::Signature);
    EXPECT_EQ(request.format, RequestFormat::Pem);
    EXPECT_EQ(request.subject.country, "VN");
    EXPECT_EQ(request.subject.idKind, SubjectIdKind::None);
    EXPECT_TRUE(request.path.empty());

    // The choices reach the request; a number typed for a kind taken back again does not.
    dialog.KeySizeBox()->setCurrentIndex(2);
    dialog.UsageBox()->setCurrentIndex(1);
    dialog.FormatBox()->setCurrentIndex(1);
    // Must come before the typing below, because the number field is disabled until a kind is
    // chosen. Index 3 is the citizen id.
    dialog.IdKindBox()->setCurrentIndex(3);
    EXPECT_TRUE(dialog.SubjectEdit(SubjectField::Id)->isEnabled());
    TypeInto(dialog.SubjectEdit(SubjectField::Id), "001203004567");
    EXPECT_EQ(dialog.Request().subject.idKind, SubjectIdKind::CitizenId);
    EXPECT_EQ(dialog.Request().subject.idValue, "001203004567");
    // Back to no kind. The number was typed and reported a moment ago, yet the request must now
    // leave it out.
    dialog.IdKindBox()->setCurrentIndex(0);
    const KeyRequest changed = dialog.Request();
    EXPECT_EQ(changed.bits, 4096u);
    EXPECT_EQ(changed.usage, KeyUsageChoice::SignatureAndExchange);
    EXPECT_EQ(changed.format, RequestFormat::Der);
    EXPECT_TRUE(changed.subject.idValue.empty());
}

// One entry the dialog must refuse, put into a form that is otherwise valid.
struct RefusalRow {
    const char* name;
    SubjectField field; // None: the path
    QString value;
};

// Prints the row's name in failure output rather than its raw bytes.
void PrintTo(const RefusalRow& row, std::ostream* os) {
    *os << row.name;
}

class KeyRequestRefusalTest : public KeyRequestDialogTest,
                              public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(KeyRequestRefusalTest, RefusesOkNamingTheField) {
    // The common name and path are filled in first, so that the row's value, which replaces one of
    // them or goes into another field, is the only reason for a refusal.
    const RefusalRow& row = GetParam();
    TypeInto(dialog.SubjectEdit(SubjectField::CommonName), "Ixa Test");
    TypeInto(dialog.PathEdit(), "/tmp/request.csr");
    QLineEdit* edit = row.field == SubjectField::None ? dialog.PathEdit() : dialog.SubjectEdit(row.field);
    TypeInto(edit, row.value);
    // Moves the focus away from the field under test; otherwise the focus check below would pass
    // even if the dialog did nothing.
    dialog.SubjectEdit(SubjectField::Organization)->setFocus();

    // The hook is set before DoModal, which runs it while the dialog is shown. The captured
    // references stay valid because DoModal returns within this test.
    CKeyRequestDialog::SetModalHookForTests([&](CKeyRequestDialog& d) {
        const QString text = row.field == SubjectField::None
                                 ? pagetest::Text(LangKey::kChooseRequestFile)
                                 : pagetest::Text(LangKey::kFieldInvalid).arg(LabelName(d, row.field));
        ExpectMessage(ExpectBox([&] { QTest::mouseClick(d.OkButton(), Qt::LeftButton); }), &d, text,
                      Icon::Warning);
        EXPECT_TRUE(d.isVisible()) << "the dialog stays open";
        EXPECT_EQ(d.focusWidget(), edit) << "the refused field takes the focus";
    });
    // The hook returns with the dialog still open, and that counts as a cancel.
    EXPECT_EQ(dialog.DoModal(), QDialog::Rejected);
}

// Covers a missing required name, a country that is not two letters, a malformed address and a
// missing path; the last has no subject field and so expects a message of its own.
const RefusalRow kRefusalRows[] = {
    {"EmptyCommonName", SubjectField::CommonName, ""},
    {"ThreeLetterCountry", SubjectField::Country, "VNM"},
    {"EmailWithoutAt", SubjectField::Email, "an.nguyen.example.vn"},
    {"EmptyPath", SubjectField::None, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, KeyRequestRefusalTest, ::testing::ValuesIn(kRefusalRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyRequestDialogTest, KeepsVietnameseTextAsTyped) {
    // Precomposed letters, and the same name in decomposed form as some input methods send it.
    const QString composed = QStringLiteral(u"Nguyễn Thị Ánh Hồng");
    // Splits accented letters into a base letter and combining marks: it looks the same on screen
    // but is a different string.
    const QString decomposed = composed.normalized(QString::NormalizationForm_D);
    // Guards the test itself: if both forms were equal, the second round would prove nothing.
    ASSERT_NE(composed, decomposed);
    // The same dialog serves both rounds, so the hook is set again before each DoModal and
    // TypeInto clears what the first round left.
    for (const QString& name : {composed, decomposed}) {
        TypeInto(dialog.SubjectEdit(SubjectField::CommonName), name);
        TypeInto(dialog.SubjectEdit(SubjectField::Locality), QStringLiteral(u"Quận Hoàn Kiếm"));
        TypeInto(dialog.PathEdit(), QStringLiteral(u"/tmp/yêu cầu.csr"));
        CKeyRequestDialog::SetModalHookForTests(
            [](CKeyRequestDialog& d) { QTest::mouseClick(d.OkButton(), Qt::LeftButton); });
        ASSERT_EQ(dialog.DoModal(), QDialog::Accepted);
        const KeyRequest request = dialog.Request();
        // Compared as UTF-8 bytes, so a dialog that normalised the name would fail in the
        // decomposed round.
        EXPECT_EQ(request.subject.commonName, name.toStdString());
        EXPECT_EQ(request.subject.locality, "Quận Hoàn Kiếm");
        EXPECT_EQ(request.path, "/tmp/yêu cầu.csr");
    }
}

TEST_F(KeyRequestDialogTest, AsksBeforeReplacingAFileTheSaveDialogDidNotAskAbout) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString existing = folder.filePath("an.csr");
    QFile file(existing);
    // An empty file is enough, as only its existence matters. The folder removes it when the test
    // ends.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    TypeInto(dialog.SubjectEdit(SubjectField::CommonName), "Ixa Test");
    TypeInto(dialog.PathEdit(), existing);

    // Counts the hook's runs to show that answering No keeps the same modal run going rather than
    // starting another.
    int runs = 0;
    CKeyRequestDialog::SetModalHookForTests([&](CKeyRequestDialog& d) {
        ++runs;
        // Queued before the click, because the question is asked and answered while the click is
        // being handled.
        MessageBox::QueueAnswer(MessageBox::Answer::No);
        QTest::mouseClick(d.OkButton(), Qt::LeftButton);
        // Takes the first question off the list, so the check after DoModal sees only the second
        // one.
        const auto boxes = MessageBox::TakeShown();
        // Leaves only the hook when it fails, not the whole test; the dialog would then stay open
        // and DoModal's result would fail as well.
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, pagetest::Text(LangKey::kOverwriteQuestion).arg(existing));
        EXPECT_EQ(boxes[0].buttons, MessageBox::Buttons::YesNo);
        EXPECT_TRUE(d.isVisible()) << "No keeps the dialog open";
        EXPECT_EQ(d.focusWidget(), d.PathEdit());
        MessageBox::QueueAnswer(MessageBox::Answer::Yes);
        QTest::mouseClick(d.OkButton(), Qt::LeftButton);
    });
    EXPECT_EQ(dialog.DoModal(), QDialog::Accepted);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(MessageBox::TakeShown().size(), 1u) << "the question, answered Yes";

    // The very name the save dialog returned was asked about there.
    FileDialog::QueueFileName(existing);
    // Browsing sets the path to the same text that was typed before. Only where the name came from
    // has changed, and that alone must suppress the question.
    QTest::mouseClick(dialog.BrowseButton(), Qt::LeftButton);
    CKeyRequestDialog::SetModalHookForTests(
        [](CKeyRequestDialog& d) { QTest::mouseClick(d.OkButton(), Qt::LeftButton); });
    EXPECT_EQ(dialog.DoModal(), QDialog::Accepted);
    EXPECT_TRUE(MessageBox::TakeShown().empty());
}

TEST_F(KeyRequestDialogTest, BrowseOffersTheChosenFormatFirstAndTakesTheFilterPicked) {
    // A name without an ending, with the DER filter picked: the dialog must add .der and switch
    // its format to match.
    FileDialog::QueueFileName("/tmp/an", CKeyRequestDialog::DerFilter());
    QTest::mouseClick(dialog.BrowseButton(), Qt::LeftButton);
    FileDialog::QueueFileName({}); // cancelled: the path stays
    QTest::mouseClick(dialog.BrowseButton(), Qt::LeftButton);

    // Both browse runs are kept in order: the first was opened with PEM chosen, the second after
    // the DER filter had changed the format, so the filters swap places.
    const auto shown = FileDialog::TakeShown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[0].save);
    EXPECT_EQ(shown[0].caption, pagetest::Text(LangKey::kSaveRequestCaption));
    EXPECT_EQ(shown[0].filter, CKeyRequestDialog::PemFilter() + ";;" + CKeyRequestDialog::DerFilter());
    EXPECT_EQ(shown[1].filter, CKeyRequestDialog::DerFilter() + ";;" + CKeyRequestDialog::PemFilter());
    EXPECT_EQ(shown[1].directory, "/tmp/an.der") << "the dialog starts at the path given";
    EXPECT_EQ(dialog.PathEdit()->text(), "/tmp/an.der");
    EXPECT_EQ(dialog.Request().format, RequestFormat::Der);

    // Choosing the format again renames a file named after the other one, and nothing else.
    dialog.FormatBox()->setCurrentIndex(0);
    EXPECT_EQ(dialog.PathEdit()->text(), "/tmp/an.csr");
    // This ending belongs to neither format, so the change of format below must leave the name
    // alone.
    TypeInto(dialog.PathEdit(), "/tmp/an.req");
    dialog.FormatBox()->setCurrentIndex(1);
    EXPECT_EQ(dialog.PathEdit()->text(), "/tmp/an.req");
}

// Holds the worker inside C_GenerateKeyPair for a moment, so the page can be seen while it waits.
std::atomic<int> g_keyPairDelayMs{0};
// Atomic, as is the delay above, because the hooks run on the worker's thread while the test
// thread sets and reads the values. Global, because the hooks are plain functions and can carry no
// state.
std::atomic<int> g_keyPairsLeft{0};
// Used as the first hook, called on entry, so the sleep holds the worker before the key pair is
// made.
void DelayKeyPair(const char* entry) {
    if (std::strcmp(entry, "C_GenerateKeyPair") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_keyPairDelayMs.load()));
    }
}
// Used as the second hook, called on the way out: the count rises once C_GenerateKeyPair has
// finished, not when it is asked for.
void CountKeyPairsLeft(const char* entry) {
    if (std::strcmp(entry, "C_GenerateKeyPair") == 0) {
        ++g_keyPairsLeft;
    }
}

// Runs the whole command from the page. A test calls AnswerDialog, then Start, then
// WaitForOutcome, in that order, since each depends on what the one before has set up.
class KeyRequestCommandTest : public CertificatesPageTest {
protected:
    void TearDown() override {
        // The hooks are taken away before the base fixture cleans up, so its own token calls and
        // the next test run without them.
        wrap.setHooks(nullptr, nullptr);
        CertificatesPageTest::TearDown();
    }
    // The dialog answered with this CN and file, then OK.
    void AnswerDialog(const QString& commonName, const std::string& path, RequestFormat format) {
        // Captures by copy: the hook runs later, from Start, when this function's arguments are
        // gone.
        CKeyRequestDialog::SetModalHookForTests([=](CKeyRequestDialog& d) {
            TypeInto(d.SubjectEdit(SubjectField::CommonName), commonName);
            TypeInto(d.SubjectEdit(SubjectField::Organization), QStringLiteral(u"Công ty Ixa"));
            // Looked up by the format's value, not by a fixed position in the list.
            d.FormatBox()->setCurrentIndex(d.FormatBox()->findData(static_cast<int>(format)));
            TypeInto(d.PathEdit(), QString::fromStdString(path));
            QTest::mouseClick(d.OkButton(), Qt::LeftButton);
        });
    }
    // Starts the command; the worker is running when it returns.
    void Start() {
        // The hook answers the dialog during this call, so the worker has been started by the time
        // it returns.
        RunCommand(CCertificates::kKeyRequestCommand);
        ASSERT_TRUE(Page()->WorkRunning());
    }
    // Waits for the outcome and returns the boxes shown (each answered with OK).
    std::vector<MessageBox::Shown> WaitForOutcome() {
        // Queued before waiting, because the outcome's box appears while events are being handled
        // inside the wait.
        MessageBox::QueueAnswer(Answer::Ok);
        // Keeps handling events, without which the worker's end would not reach the page. The
        // limit is three minutes, as making a real key can take long; the wait ends as soon as the
        // work does.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !Page()->WorkRunning(); }, 180000));
        Tree()->expandAll();
        return MessageBox::TakeShown();
    }
    // The container item of the group named `name`.
    QString ContainerOf(const QString& name) {
        // Gives an empty string if the group is missing or has no children, so callers see a
        // failed check rather than a crash.
        QTreeWidgetItem* group = Find(name);
        return group != nullptr && group->childCount() > 0 ? group->child(0)->text(0) : QString();
    }
};

TEST_F(KeyRequestCommandTest, MakesAKeyOnTheTokenAndWritesARequestItsKeySigned) {
    CreateToken();
    // A pair already on the token, to show that the command leaves other groups alone.
    PutPair("{pair-A}", "Alpha");
    LogIn();
    const QString commonName = QStringLiteral(u"Nguyễn Văn An");
    const std::string path = env.directory() + "/an.csr";
    AnswerDialog(commonName, path, RequestFormat::Pem);
    wrap.setHooks(&DelayKeyPair, nullptr);
    // Long enough for the checks below to run while the worker is still held; without it they
    // would race against the key being made.
    g_keyPairDelayMs = 300;
    Start();

    // While the worker runs: a busy indicator that no key closes, and a page still answering events.
    auto* busy = Page()->findChild<QProgressDialog*>();
    ASSERT_NE(busy, nullptr);
    EXPECT_TRUE(busy->isVisible());
    EXPECT_TRUE(busy->isModal());
    // A range from 0 to 0 makes the progress dialog show a busy indicator without a percentage.
    EXPECT_EQ(busy->minimum(), 0);
    EXPECT_EQ(busy->maximum(), 0);
    EXPECT_EQ(busy->labelText(), pagetest::Text(LangKey::kGeneratingKey));
    // Escape and close are the two ways a user could dismiss the dialog; it must stay visible
    // after both.
    QTest::keyClick(busy, Qt::Key_Escape);
    busy->close();
    EXPECT_TRUE(busy->isVisible());
    RunCommand(CCertificates::kKeyRequestCommand); // a second run is not started meanwhile

    const auto boxes = WaitForOutcome();
    // A single box also shows that the second run asked for above did nothing.
    ASSERT_EQ(boxes.size(), 1u);
    ExpectMessage(boxes[0], Page(),
                  pagetest::Text(LangKey::kRequestDone).replace("%s", QString::fromStdString(path)),
                  Icon::Information);
    EXPECT_EQ(Page()->findChild<QProgressDialog*>(), nullptr);

    std::string out;
    EXPECT_EQ(
        testpki::Run("openssl req -in '" + path + "' -noout -verify -subject -nameopt utf8,sep_comma_plus",
                     &out),
        0)
        << out;
    // With -verify, openssl checks the request's signature against the public key inside it, so
    // this proves that the new key signed it. The name options keep UTF-8 readable and print CN=
    // without spaces, as the searches expect.
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    EXPECT_NE(out.find("CN=Nguyễn Văn An"), std::string::npos) << out;
    EXPECT_NE(out.find("O=Công ty Ixa"), std::string::npos) << out;

    const QString container = ContainerOf(commonName);
    // A GUID in braces: 32 upper-case hexadecimal digits and 4 hyphens make the 36 characters. The
    // name is new each time, so only its form can be checked.
    EXPECT_TRUE(QRegularExpression("^\\{[0-9A-F-]{36}\\}$").match(container).hasMatch())
        << container.toStdString();
    // The new group has keys but no certificate yet, hence false and two leaves where Alpha has
    // three.
    EXPECT_EQ(Outline(*Tree()),
              Concat({Group("Alpha", true, "{pair-A}", {kCertLeaf, kPrivateLeaf, kPublicLeaf}),
                      Group(commonName, false, container, {kPrivateLeaf, kPublicLeaf})}));
}

TEST_F(KeyRequestCommandTest, AKeysOnlyGroupMayHaveItsRequestWithoutANewKey) {
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    // The final 1 picks the pool key whose modulus is compared with the request's at the end.
    PutKeys("{keys-B}", "Key B", true, true, 1);
    LogIn();
    const std::string path = env.directory() + "/renew.csr";
    // Taken before either command, as the yardstick that nothing was added to the token.
    const QStringList before = Outline(*Tree());

    // A group with a certificate is offered nothing: the dialog is left open, which cancels it.
    bool offered = true;
    // The variable starts as true, so a false afterwards proves both that the hook ran and that
    // the box was hidden.
    CKeyRequestDialog::SetModalHookForTests(
        [&](CKeyRequestDialog& d) { offered = !d.GroupKeyPairBox()->isHidden(); });
    // The choice is set up first, because the right click opens the menu and needs its answer
    // waiting.
    ChooseFromMenu(CCertificates::kKeyRequestCommand);
    RightClickOn(Find("Alpha"));
    EXPECT_FALSE(offered);

    CKeyRequestDialog::SetModalHookForTests([&](CKeyRequestDialog& d) {
        offered = !d.GroupKeyPairBox()->isHidden();
        EXPECT_FALSE(d.GroupKeyPairBox()->isChecked()) << "a new key stays the default";
        EXPECT_EQ(d.GroupKeyPairBox()->text(), pagetest::Text(LangKey::kUseGroupKeyPair).arg("Key B"));
        d.GroupKeyPairBox()->setChecked(true);
        // An existing pair has its size and usage already, so these choices no longer apply.
        EXPECT_FALSE(d.KeySizeBox()->isEnabled());
        EXPECT_FALSE(d.UsageBox()->isEnabled());
        TypeInto(d.SubjectEdit(SubjectField::CommonName), QStringLiteral(u"Gia hạn"));
        TypeInto(d.PathEdit(), QString::fromStdString(path));
        QTest::mouseClick(d.OkButton(), Qt::LeftButton);
    });
    ChooseFromMenu(CCertificates::kKeyRequestCommand);
    RightClickOn(Find("Key B"));
    // Stops here if the box was hidden; the checks that follow only make sense for a request on
    // the group's own key.
    ASSERT_TRUE(offered);
    const auto boxes = WaitForOutcome();
    ASSERT_EQ(boxes.size(), 1u);
    ExpectMessage(boxes[0], Page(),
                  pagetest::Text(LangKey::kRequestDone).replace("%s", QString::fromStdString(path)),
                  Icon::Information);
    std::string modulus;
    ASSERT_EQ(testpki::Run("openssl req -in '" + path + "' -noout -verify -modulus", &modulus), 0) << modulus;
    std::string expected = testpki::Hex(testpki::Modulus(testpki::PoolRsaKey(1).get()));
    // openssl prints the modulus in upper case, so the expected digits are brought to the same
    // case before the search.
    std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
    EXPECT_NE(modulus.find("Modulus=" + expected), std::string::npos) << modulus;
    EXPECT_EQ(Outline(*Tree()), before) << "no key and no container were made";
}

TEST_F(KeyRequestCommandTest, TheCasAnswerInstallsOntoTheNewKey) {
    CreateToken();
    LogIn();
    const QString commonName = QStringLiteral(u"Trần Thị Bình");
    const std::string dir = env.directory();
    const std::string request = dir + "/binh.der";
    AnswerDialog(commonName, request, RequestFormat::Der);
    Start();
    // The request file must be complete before openssl reads it, so the outcome is awaited first.
    ASSERT_EQ(WaitForOutcome().size(), 1u);
    const QString container = ContainerOf(commonName);
    ASSERT_FALSE(container.isEmpty());

    // A CA of the test's own, made and run with the openssl command, answers the DER request.
    std::string out;
    // The parentheses keep the change of folder inside the subshell, and && stops at the first
    // step that fails, so its status and output are what the assertion reports.
    ASSERT_EQ(
        testpki::Run("(cd '" + dir +
                         "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem"
                         " -subj '/CN=Ixa Test CA' -days 30 && openssl x509 -req -inform DER -in binh.der"
                         " -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -outform DER -out binh.cer)",
                     &out),
        0)
        << out;

    FileDialog::QueueFileName(QString::fromStdString(dir + "/binh.cer"));
    // Two answers in the order the boxes come: Yes to the question, then OK to the result, which
    // is why the message checked below is boxes[1].
    MessageBox::QueueAnswer(Answer::Yes);
    MessageBox::QueueAnswer(Answer::Ok);
    RunCommand(CCertificates::kInstallCommand);
    const auto boxes = MessageBox::TakeShown();
    ASSERT_EQ(boxes.size(), 2u);
    ExpectMessage(boxes[1], Page(), pagetest::Text(LangKey::kCertificateInstalled), Icon::Information);
    Tree()->expandAll();
    // The container is the one noted before the install: the certificate joined the existing pair,
    // and the group now counts as having one.
    EXPECT_EQ(Outline(*Tree()), Group(commonName, true, container, {kCertLeaf, kPrivateLeaf, kPublicLeaf}));
}

// A token entry made to fail, the code it returns and the message the page must show for it.
struct KeyFailureRow {
    const char* name;
    const char* entry;
    CK_RV rv;
    LangKey message;
};

// Shows the row's name when a case fails.
void PrintTo(const KeyFailureRow& row, std::ostream* os) {
    *os << row.name;
}

class KeyRequestFailureTest : public KeyRequestCommandTest,
                              public ::testing::WithParamInterface<KeyFailureRow> {};

TEST_P(KeyRequestFailureTest, SaysSoAndLeavesNoHalfMadeContainer) {
    const KeyFailureRow& row = GetParam();
    CreateToken();
    PutPair("{pair-A}", "Alpha");
    LogIn();
    const std::string path = env.directory() + "/refused.csr";
    AnswerDialog("Refused", path, RequestFormat::Pem);
    // Armed after the pair is stored and the login is done, so that the fault falls within the
    // command.
    wrap.fail(row.entry, 1, row.rv);
    Start();

    const auto boxes = WaitForOutcome();
    ASSERT_EQ(boxes.size(), 1u);
    ExpectMessage(boxes[0], Page(), pagetest::Text(row.message), Icon::Error);
    EXPECT_EQ(Outline(*Tree()), Group("Alpha", true, "{pair-A}", {kCertLeaf, kPrivateLeaf, kPublicLeaf}));
    // Asks the token itself, as keys left behind need not show in the tree. One private and one
    // public key are Alpha's.
    EXPECT_EQ(Count(CKO_PRIVATE_KEY), 1u);
    EXPECT_EQ(Count(CKO_PUBLIC_KEY), 1u);
    // A failed command must not leave a file that could be mistaken for a finished request.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The two rows fail on either side of the key's making: in the first no pair was made, in the
// second a finished pair exists when signing fails and has to be removed again.
const KeyFailureRow kKeyFailureRows[] = {
    {"TokenGoneWhileTheKeyIsMade", "C_GenerateKeyPair", CKR_DEVICE_REMOVED, LangKey::kRequestTokenRemoved},
    {"SigningRefused", "C_Sign", CKR_DEVICE_ERROR, LangKey::kRequestTokenRefused},
};

INSTANTIATE_TEST_SUITE_P(Table, KeyRequestFailureTest, ::testing::ValuesIn(kKeyFailureRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyRequestCommandTest, ThePageMayGoWhileTheWorkerRuns) {
    CreateToken();
    LogIn();
    AnswerDialog("Gone", env.directory() + "/gone.csr", RequestFormat::Pem);
    // Reset here because the global count outlives a single test, and the checks below expect
    // exactly 1.
    g_keyPairsLeft = 0;
    // One hook holds the worker back, the other notes when it leaves, so the test can tell whether
    // DestroyPage really waited.
    wrap.setHooks(&DelayKeyPair, &CountKeyPairsLeft);
    g_keyPairDelayMs = 300;
    Start();
    // The page waits for its worker; the worker's end, posted to the page, must then find nothing.
    ExpectNoBox([&] {
        DestroyPage();
        EXPECT_EQ(g_keyPairsLeft.load(), 1) << "the page went before its worker had ended";
        // A worker left running would reach the page's freed job now: give it the time to.
        EXPECT_TRUE(QTest::qWaitFor([] { return g_keyPairsLeft.load() == 1; }, 5000));
        // Gives anything the worker may still post time to arrive; the next line then delivers it,
        // so a late message to the destroyed page would show itself inside ExpectNoBox.
        QTest::qWait(100);
        QCoreApplication::sendPostedEvents();
    });
}

} // namespace
