// main() of the GUI test programs; see gui_test_support.h.
#include "widgets/file_dialog.h"
#include "widgets/fonts.h"
#include "widgets/message_box.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace {

class DialogQueueListener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        MessageBox::ResetTestState();
        FileDialog::ResetTestState();
    }

    void OnTestEnd(const testing::TestInfo&) override {
        // Runs before the result is printed, so these still fail the test that just ended.
        EXPECT_EQ(MessageBox::PendingAnswers(), 0u) << "queued message box answers were never used";
        EXPECT_EQ(FileDialog::PendingFileNames(), 0u) << "queued file names were never used";
        MessageBox::ResetTestState();
        FileDialog::ResetTestState();
    }
};

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    InstallFontSubstitutes();

    MessageBox::SetTestMode(true);
    MessageBox::SetFailureHandler([](const QString& problem) { ADD_FAILURE() << problem.toStdString(); });
    FileDialog::SetTestMode(true);
    FileDialog::SetFailureHandler([](const QString& problem) { ADD_FAILURE() << problem.toStdString(); });
    testing::UnitTest::GetInstance()->listeners().Append(new DialogQueueListener);

    return RUN_ALL_TESTS();
}
