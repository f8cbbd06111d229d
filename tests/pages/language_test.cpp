// Every word of the dialogs Qt builds for the program (the file dialogs, the questions, the PFX password
// dialog) in the user's language: Vietnamese shows no English word, English shows no Vietnamese letter.
// The dialogs are the program's own: opened through the viewer's Save button, FileDialog and MessageBox,
// each built as the program builds it and looked at while shown.
#include "pages/certificate_viewer.h"
#include "pages/page_texts.h"
#include "pages/pfx_password_dialog.h"
#include "pages/qt_texts.h"
#include "tests/support/test_pki.h"
#include "text/lang_text.h"
#include "text/settings.h"
#include "widgets/file_dialog.h"
#include "widgets/message_box.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <set>

namespace {

// What a user reads in a shown window: its title, labels, buttons, the file type list and the column
// headers. The folder list and the paths are the user's own data and are left out.
QStringList VisibleTexts(QWidget& window) {
    QStringList texts{window.windowTitle()};
    for (QWidget* child : window.findChildren<QWidget*>()) {
        if (!child->isVisible()) {
            continue;
        }
        if (auto* label = qobject_cast<QLabel*>(child)) {
            texts << label->text();
        } else if (auto* button = qobject_cast<QAbstractButton*>(child)) {
            texts << button->text();
        } else if (auto* combo = qobject_cast<QComboBox*>(child);
                   combo && combo->objectName() != "lookInCombo") {
            for (int i = 0; i < combo->count(); ++i) {
                texts << combo->itemText(i);
            }
        } else if (auto* header = qobject_cast<QHeaderView*>(child); header && header->model()) {
            for (int i = 0; i < header->count(); ++i) {
                if (!header->isSectionHidden(i)) {
                    texts << header->model()->headerData(i, header->orientation()).toString();
                }
            }
        }
    }
    texts.removeAll(QString());
    return texts;
}

// The texts each dialog must show, by key: the table the visible texts are checked against.
struct Expected {
    const char* dialog;
    std::vector<LangKey> keys;
};

const Expected kExpected[] = {
    {"save dialog",
     {LangKey::kSaveCertificateCaption, LangKey::kQtLookIn, LangKey::kQtFileName, LangKey::kQtFilesOfType,
      LangKey::kQtSaveButton, LangKey::kQtCancel, LangKey::kDerFilter}},
    {"open dialog",
     {LangKey::kChooseCertificateFile, LangKey::kQtLookIn, LangKey::kQtFileName, LangKey::kQtFilesOfType,
      LangKey::kQtOpenButton, LangKey::kQtCancel, LangKey::kQtColumnName, LangKey::kQtColumnSize,
      LangKey::kQtColumnType, LangKey::kQtColumnDate}},
    {"yes/no question", {LangKey::kQtYes, LangKey::kQtNo}},
    {"ok/cancel question", {LangKey::kQtOk, LangKey::kQtCancel}},
    {"PFX password",
     {LangKey::kPfxPasswordTitle, LangKey::kPassword, LangKey::kAcceptButton, LangKey::kCancelButton}},
};

// Opens every dialog once in the current language and returns each one's visible texts.
std::map<std::string, QStringList> ShowEveryDialog(const QString& folder) {
    std::map<std::string, QStringList> shown;
    std::string dialog;
    FileDialog::SetInspector([&](QFileDialog& d) {
        d.setDirectory(folder);
        d.setViewMode(QFileDialog::Detail);
        QTest::qWait(50);
        shown[dialog] = VisibleTexts(d);
    });
    MessageBox::SetInspector([&](QMessageBox& box) { shown[dialog] = VisibleTexts(box); });

    testpki::KeyPtr key = testpki::PoolRsaKey(0);
    testpki::CertPtr cert = testpki::MakeDetailedCertificate(key.get(), testpki::DetailedCertOptions{});
    {
        CertificateViewer viewer(*cert);
        viewer.show();
        dialog = "save dialog";
        FileDialog::QueueFileName(QString()); // cancelled
        QTest::mouseClick(viewer.SaveButton(), Qt::LeftButton);
    }
    QWidget owner;
    dialog = "open dialog";
    FileDialog::QueueFileName(QString());
    FileDialog::GetOpenFileName(&owner, PageText(LangKey::kChooseCertificateFile),
                                PageText(LangKey::kCertificateFileFilter) + " (*.cer*)", folder);
    dialog = "yes/no question";
    MessageBox::QueueAnswer(MessageBox::Answer::No);
    MessageBox::Show(&owner, PageText(LangKey::kOverwriteQuestion).arg("a.cer"), {},
                     MessageBox::Icon::Question, MessageBox::Buttons::YesNo);
    dialog = "ok/cancel question";
    MessageBox::QueueAnswer(MessageBox::Answer::Cancel);
    MessageBox::Show(&owner, PageText(LangKey::kInstallQuestion), {}, MessageBox::Icon::Question,
                     MessageBox::Buttons::OkCancel);
    {
        CCPasswordPFX password(&owner);
        password.show();
        QTest::qWait(10);
        shown["PFX password"] = VisibleTexts(password);
    }
    FileDialog::SetInspector({});
    MessageBox::SetInspector({});
    FileDialog::TakeShown();
    MessageBox::TakeShown();
    return shown;
}

void UseLanguage(const char* language) {
    setenv("IXA_LANGUAGE", language, 1);
    ReloadSettings();
    ResetLangTextCacheForTests();
}

class LanguageTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallQtTexts();
        ASSERT_TRUE(folder.isValid());
    }
    void TearDown() override {
        unsetenv("IXA_LANGUAGE");
        ReloadSettings();
        ResetLangTextCacheForTests();
    }

    // Every dialog shows the texts of the table above, in the language file's words.
    std::map<std::string, QStringList> ShowAndCheckTheTable() {
        std::map<std::string, QStringList> shown = ShowEveryDialog(folder.path());
        for (const Expected& expected : kExpected) {
            SCOPED_TRACE(expected.dialog);
            const QStringList& texts = shown[expected.dialog];
            EXPECT_FALSE(texts.isEmpty());
            for (LangKey key : expected.keys) {
                const QString text = PageText(key);
                EXPECT_FALSE(text.isEmpty()) << KeyNumber(key);
                EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                                        [&](const QString& seen) { return seen.startsWith(text); }))
                    << KeyNumber(key) << " \"" << text.toStdString()
                    << "\" not among: " << texts.join(" | ").toStdString();
            }
        }
        return shown;
    }

    QTemporaryDir folder; // empty: no file name of the user's among the texts
};

TEST_F(LanguageTest, VietnameseDialogsShowNoEnglishWord) {
    UseLanguage("vi");
    // Qt's own words, as its widgets write them untranslated.
    const std::set<QString> english{"Look", "in",   "File",   "Files",     "name",     "of",      "type",
                                    "Open", "Save", "Cancel", "Yes",       "No",       "OK",      "Name",
                                    "Size", "Type", "Date",   "Modified",  "Back",     "Forward", "Detail",
                                    "List", "View", "Folder", "Directory", "Password", "Dialog"};
    for (const auto& [dialog, texts] : ShowAndCheckTheTable()) {
        for (const QString& text : texts) {
            for (const QString& word : QString(text).remove('&').split(QRegularExpression("[^\\w]+"))) {
                EXPECT_FALSE(english.contains(word)) << dialog << ": \"" << text.toStdString() << "\"";
            }
        }
    }
}

TEST_F(LanguageTest, EnglishDialogsShowNoVietnameseLetter) {
    UseLanguage("en");
    EXPECT_EQ(PageText(LangKey::kQtYes), "&Yes");
    for (const auto& [dialog, texts] : ShowAndCheckTheTable()) {
        for (const QString& text : texts) {
            EXPECT_FALSE(std::any_of(text.begin(), text.end(),
                                     [](QChar c) { return c.unicode() > 0x7F && c.isLetter(); }))
                << dialog << ": \"" << text.toStdString() << "\"";
        }
    }
}

// The file dialog's own question before it replaces a file says what the program's question says.
TEST_F(LanguageTest, QtOverwriteQuestionIsTheProgramsOwn) {
    for (const char* language : {"vi", "en"}) {
        UseLanguage(language);
        EXPECT_EQ(
            QCoreApplication::translate("QFileDialog", "%1 already exists.\nDo you want to replace it?"),
            PageText(LangKey::kOverwriteQuestion));
    }
}

} // namespace
