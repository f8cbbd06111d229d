// main() of the GUI test programs; see gui_test_support.h.
#include "widgets/file_dialog.h"
#include "widgets/fonts.h"
#include "widgets/message_box.h"

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <system_error>
#include <vector>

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

// A temporary directory for this run alone: the language lookup writes its clear copy there, and
// test programs running side by side must not rewrite each other's copy while it is read back; the
// drawings kept between runs go there too.
class RunDirectory {
public:
    RunDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ixa-gui-test-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) {
            path_ = buffer.data();
            setenv("TMPDIR", path_.c_str(), 1);
            // No settings of the machine or the user: the built-in program key reads the language
            // file built with the tests, and the default PIN entries are the built-in ones.
            setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
            setenv("XDG_CONFIG_DIRS", path_.c_str(), 1);
            // Drawings are kept for this run alone: each run draws anew what the user's cache may hold.
            setenv("XDG_CACHE_HOME", path_.c_str(), 1);
        }
        for (const char* variable : {"IXA_LANGUAGE_FILE", "IXA_PROGRAM_KEY1", "IXA_PROGRAM_KEY2",
                                     "IXA_DEFAULT_PIN", "IXA_DEFAULT_SO_PIN", "IXA_ALL_PAGES"}) {
            unsetenv(variable);
        }
    }
    ~RunDirectory() {
        std::error_code ignored;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ignored);
        }
    }
    RunDirectory(const RunDirectory&) = delete;
    RunDirectory& operator=(const RunDirectory&) = delete;

private:
    std::string path_;
};

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    RunDirectory runDirectory;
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
