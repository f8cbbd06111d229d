// The message box and file dialog wrappers in test mode.
#include "widgets/file_dialog.h"
#include "widgets/message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <optional>

namespace {

using Answer = MessageBox::Answer;
using Buttons = MessageBox::Buttons;
using Icon = MessageBox::Icon;

// Collects the problems the wrappers report instead of failing the test, for as long as it lives.
class CapturedFailures {
public:
    CapturedFailures() {
        MessageBox::SetFailureHandler([this](const QString& problem) { problems.push_back(problem); });
        FileDialog::SetFailureHandler([this](const QString& problem) { problems.push_back(problem); });
    }
    ~CapturedFailures() {
        MessageBox::SetFailureHandler([](const QString& problem) { ADD_FAILURE() << problem.toStdString(); });
        FileDialog::SetFailureHandler([](const QString& problem) { ADD_FAILURE() << problem.toStdString(); });
    }
    std::vector<QString> problems;
};

TEST(MessageBoxWrapper, QueuedAnswersAreGivenAndEveryBoxIsRecorded) {
    QWidget owner;
    MessageBox::QueueAnswer(Answer::Ok);
    MessageBox::QueueAnswer(Answer::Yes);
    EXPECT_EQ(MessageBox::Show(&owner, QStringLiteral("Đã đổi mã PIN"), QStringLiteral("Thông báo"),
                               Icon::Information),
              Answer::Ok);
    EXPECT_EQ(MessageBox::Show(nullptr, QStringLiteral("Xóa?"), QStringLiteral("Thông báo"), Icon::Question,
                               Buttons::YesNo),
              Answer::Yes);

    const std::vector<MessageBox::Shown> shown = MessageBox::TakeShown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].owner, &owner);
    EXPECT_EQ(shown[0].text, QStringLiteral("Đã đổi mã PIN"));
    EXPECT_EQ(shown[0].caption, QStringLiteral("Thông báo"));
    EXPECT_EQ(shown[0].icon, Icon::Information);
    EXPECT_EQ(shown[0].buttons, Buttons::Ok);
    EXPECT_TRUE(shown[0].answered);
    EXPECT_EQ(shown[1].owner, nullptr);
    EXPECT_EQ(shown[1].buttons, Buttons::YesNo);
    EXPECT_EQ(shown[1].answer, Answer::Yes);
    EXPECT_TRUE(MessageBox::TakeShown().empty());
}

TEST(MessageBoxWrapper, BoxWithoutQueuedAnswerFailsAndGivesTheSafeAnswer) {
    CapturedFailures failures;
    EXPECT_EQ(MessageBox::Show(nullptr, QStringLiteral("Xóa chứng thư?"), QString(), Icon::Question,
                               Buttons::YesNo),
              Answer::No);
    ASSERT_EQ(failures.problems.size(), 1u);
    EXPECT_TRUE(failures.problems[0].contains(QStringLiteral("Xóa chứng thư?")));

    MessageBox::QueueAnswer(Answer::Yes); // not a button of an OK box
    EXPECT_EQ(MessageBox::Show(nullptr, QStringLiteral("x"), QString(), Icon::Error), Answer::Ok);
    EXPECT_EQ(failures.problems.size(), 2u);

    const std::vector<MessageBox::Shown> shown = MessageBox::TakeShown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_FALSE(shown[0].answered);
    EXPECT_EQ(MessageBox::SafeAnswer(Buttons::OkCancel), Answer::Cancel);
    EXPECT_EQ(MessageBox::SafeAnswer(Buttons::Ok), Answer::Ok);
}

// The box a user sees, answered from the keyboard: a question whose default is No takes No from Enter
// as well as from Escape; without a default, Enter would have said Yes. Test mode records the default.
TEST(MessageBoxWrapper, NoAsTheDefaultAnswersEnterAndEscape) {
    const struct {
        std::optional<Answer> defaultAnswer;
        Qt::Key key;
        Answer expected;
    } rows[] = {
        {Answer::No, Qt::Key_Return, Answer::No},
        {Answer::No, Qt::Key_Escape, Answer::No},
        {std::nullopt, Qt::Key_Return, Answer::Yes},
    };
    MessageBox::SetTestMode(false);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        QTimer press;
        QObject::connect(&press, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                press.stop();
                QTest::keyClick(box, row.key);
            }
        });
        press.start(10);
        EXPECT_EQ(MessageBox::Show(nullptr, QStringLiteral("Xóa?"), QString(), Icon::Question, Buttons::YesNo,
                                   row.defaultAnswer),
                  row.expected);
    }
    MessageBox::SetTestMode(true);

    MessageBox::QueueAnswer(Answer::Yes);
    MessageBox::Show(nullptr, QStringLiteral("Xóa?"), QString(), Icon::Question, Buttons::YesNo, Answer::No);
    EXPECT_EQ(MessageBox::TakeShown().at(0).defaultAnswer, std::optional(Answer::No));
}

TEST(FileDialogWrapper, QueuedNamesAreGivenAndUnqueuedDialogsFail) {
    QWidget owner;
    FileDialog::QueueFileName(QStringLiteral("/tmp/chứng thư.pfx"));
    FileDialog::QueueFileName(QString()); // cancelled
    const QString filter = QStringLiteral("PFX (*.pfx *.p12)");
    EXPECT_EQ(FileDialog::GetOpenFileName(&owner, QStringLiteral("Mở"), filter),
              QStringLiteral("/tmp/chứng thư.pfx"));
    EXPECT_TRUE(FileDialog::GetOpenFileName(&owner, QStringLiteral("Mở"), filter).isEmpty());
    {
        CapturedFailures failures;
        EXPECT_TRUE(FileDialog::GetOpenFileName(&owner, QStringLiteral("Mở"), filter).isEmpty());
        EXPECT_EQ(failures.problems.size(), 1u);
    }
    const std::vector<FileDialog::Shown> shown = FileDialog::TakeShown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].owner, &owner);
    EXPECT_EQ(shown[0].filter, filter);
    EXPECT_TRUE(shown[1].answered);
    EXPECT_FALSE(shown[2].answered);
}

// A save dialog gives the queued name and filter; with no filter queued, the first of its list, as the
// real dialog starts with; a cancelled one leaves the caller's filter alone.
TEST(FileDialogWrapper, SaveDialogsGiveTheQueuedNameAndFilter) {
    QWidget owner;
    const QString der = QStringLiteral("DER (*.cer)");
    const QString pem = QStringLiteral("PEM (*.pem)");
    const QString filter = der + QStringLiteral(";;") + pem;
    FileDialog::QueueFileName(QStringLiteral("/tmp/a.pem"), pem);
    FileDialog::QueueFileName(QStringLiteral("/tmp/b.cer"));
    FileDialog::QueueFileName(QString());
    QString chosen;
    EXPECT_EQ(FileDialog::GetSaveFileName(&owner, QStringLiteral("Lưu"), filter, {}, &chosen),
              QStringLiteral("/tmp/a.pem"));
    EXPECT_EQ(chosen, pem);
    EXPECT_EQ(FileDialog::GetSaveFileName(&owner, QStringLiteral("Lưu"), filter, {}, &chosen),
              QStringLiteral("/tmp/b.cer"));
    EXPECT_EQ(chosen, der);
    chosen = QStringLiteral("untouched");
    EXPECT_TRUE(FileDialog::GetSaveFileName(&owner, QStringLiteral("Lưu"), filter, {}, &chosen).isEmpty());
    EXPECT_EQ(chosen, QStringLiteral("untouched"));
    {
        CapturedFailures failures;
        EXPECT_TRUE(FileDialog::GetSaveFileName(&owner, QStringLiteral("Lưu"), filter).isEmpty());
        EXPECT_EQ(failures.problems.size(), 1u);
    }
    const std::vector<FileDialog::Shown> shown = FileDialog::TakeShown();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_TRUE(shown[0].save);
    EXPECT_EQ(shown[0].owner, &owner);
    EXPECT_EQ(shown[0].selectedFilter, pem);
    EXPECT_EQ(shown[1].selectedFilter, der);
    EXPECT_FALSE(shown[3].answered);
}

} // namespace
