// Start-up: the middleware check and its message, and the single-instance lock, in-process and with
// the real program started twice.
#include "app/single_instance.h"
#include "app/startup_work.h"
#include "app/tovrel_app.h"
#include "tests/app/app_fixture.h"
#include "text/settings.h"
#include "widgets/message_box.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace apptest;

namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

bool HasMode(const std::string& path, mode_t mode) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && (info.st_mode & 0777) == mode;
}

} // namespace

TEST(SingleInstanceLock, OneHolderAtATimeAndFreedWithItsHolder) {
    testsupport::TempDirectory dir;
    std::optional<SingleInstanceLock> first(std::in_place, kSingleInstanceName, dir.path());
    EXPECT_EQ(first->state(), SingleInstanceLock::State::Acquired);
    EXPECT_EQ(first->path(), dir.path() + "/{8C10B82C-5675-47F3-9679-C9ADD1ABBC97}.lock");
    EXPECT_TRUE(HasMode(first->path(), 0600));
    {
        SingleInstanceLock second(kSingleInstanceName, dir.path());
        EXPECT_EQ(second.state(), SingleInstanceLock::State::HeldByOther);
    }
    first.reset();
    SingleInstanceLock third(kSingleInstanceName, dir.path());
    EXPECT_EQ(third.state(), SingleInstanceLock::State::Acquired);
}

TEST(SingleInstanceLock, RuntimeDirectoryMustBeTheUsersOwn) {
    testsupport::TempDirectory runtime;
    testsupport::TempDirectory temporary;
    ScopedEnv tmp("TMPDIR", temporary.path());
    const std::string fallback = temporary.path() + "/ixa-admintool-" + std::to_string(getuid());

    {
        ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
        EXPECT_EQ(UserRuntimeDirectory(), runtime.path());
    }
    {
        // Writable by others, unset, or relative: the fallback, made owner-only.
        chmod(runtime.path().c_str(), 0777);
        ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
        EXPECT_EQ(UserRuntimeDirectory(), fallback);
        EXPECT_TRUE(HasMode(fallback, 0700));
    }
    {
        ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
        EXPECT_EQ(UserRuntimeDirectory(), fallback);
    }
    {
        ScopedEnv xdg("XDG_RUNTIME_DIR", "relative/dir");
        EXPECT_EQ(UserRuntimeDirectory(), fallback);
    }
    {
        // Someone else's name in the shared directory: a link is not followed.
        rmdir(fallback.c_str());
        ASSERT_EQ(symlink(runtime.path().c_str(), fallback.c_str()), 0);
        ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
        EXPECT_EQ(UserRuntimeDirectory(), "");
        // No lock then; the tool starts all the same.
        SingleInstanceLock lock;
        EXPECT_EQ(lock.state(), SingleInstanceLock::State::Unavailable);
    }
}

TEST(SingleInstanceLock, ALinkInPlaceOfTheLockFileIsNotFollowed) {
    testsupport::TempDirectory dir;
    const std::string target = dir.path() + "/elsewhere";
    ASSERT_EQ(symlink(target.c_str(), (dir.path() + "/" + kSingleInstanceName + ".lock").c_str()), 0);
    SingleInstanceLock lock(kSingleInstanceName, dir.path());
    EXPECT_EQ(lock.state(), SingleInstanceLock::State::Unavailable);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(target)));
}

// Without the middleware the one fixed message shows and no window opens; no lock is taken. So too when
// the program began binding it on its start-up thread.
TEST(StartUp, MissingMiddlewareShowsTheMessageAndEnds) {
    testsupport::SoftTokenEnvironment env;
    testsupport::SoftTokenEnvironment::UseMiddleware(env.directory() + "/libixa_missing.so");
    testsupport::TempDirectory lockDir;

    for (const bool begunEarly : {false, true}) {
        SCOPED_TRACE(begunEarly ? "bound by the start-up work" : "bound by InitInstance");
        std::optional<StartUpWork> early;
        if (begunEarly) {
            early.emplace();
        }
        CTovrelApp::Options options;
        options.lockDirectory = lockDir.path();
        CTovrelApp app(options);
        MessageBox::QueueAnswer(MessageBox::Answer::Ok);
        EXPECT_EQ(app.InitInstance(early ? &*early : nullptr), kExitNoMiddleware);

        const std::vector<MessageBox::Shown> shown = MessageBox::TakeShown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, QStringLiteral("Vui long cai dat phan mem middleware cua Token"));
        EXPECT_EQ(shown[0].icon, MessageBox::Icon::Warning);
        EXPECT_EQ(shown[0].buttons, MessageBox::Buttons::Ok);
        EXPECT_EQ(shown[0].ownerAtShow, nullptr);
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            EXPECT_EQ(qobject_cast<CTovrelDlg*>(widget), nullptr);
        }
        EXPECT_FALSE(
            QFile::exists(QString::fromStdString(lockDir.path() + "/" + kSingleInstanceName + ".lock")));
    }
}

// A library name of 10 MB once reached dlopen() and crashed the tool there. The settings file that
// holds it is refused, so the built-in name is tried, and its absence is reported as usual.
TEST(StartUp, HugeMiddlewareSettingIsNotLoaded) {
    testsupport::SoftTokenEnvironment env;
    testsupport::TempDirectory config;
    testsupport::TempDirectory lockDir;
    std::filesystem::create_directories(config.path() + "/ixa-admintool");
    {
        std::ofstream ini(config.path() + "/ixa-admintool/settings.ini", std::ios::binary);
        ini << "middleware=" << std::string(10 << 20, 'm') << "\n";
    }
    ScopedEnv home("XDG_CONFIG_HOME", config.path());
    ScopedEnv middleware("IXA_MIDDLEWARE", std::nullopt);
    ReloadSettings();
    EXPECT_EQ(CurrentSettings().middleware, Settings::Defaults().middleware);

    CTovrelApp::Options options;
    options.lockDirectory = lockDir.path();
    CTovrelApp app(options);
    MessageBox::QueueAnswer(MessageBox::Answer::Ok);
    EXPECT_EQ(app.InitInstance(), kExitNoMiddleware);
    EXPECT_EQ(MessageBox::TakeShown().size(), 1u);
    ReloadSettings();
}

TEST(StartUp, CommandLineOptions) {
    int exitCode = -1;
    std::optional<CTovrelApp::Options> options =
        CTovrelApp::ParseCommandLine({QStringLiteral("ixa-admintool")}, exitCode);
    ASSERT_TRUE(options);
    EXPECT_FALSE(options->window.allPages);
    EXPECT_FALSE(options->exitAfterFirstPaint);

    options = CTovrelApp::ParseCommandLine({QStringLiteral("ixa-admintool"), QStringLiteral("--all-pages")},
                                           exitCode);
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->window.allPages);

    {
        // The setting does the same as the option.
        ScopedEnv allPages("IXA_ALL_PAGES", "1");
        ReloadSettings();
        options = CTovrelApp::ParseCommandLine({QStringLiteral("ixa-admintool")}, exitCode);
        ASSERT_TRUE(options);
        EXPECT_TRUE(options->window.allPages);
    }
    ReloadSettings();

    options = CTovrelApp::ParseCommandLine({QStringLiteral("ixa-admintool"), QStringLiteral("--no-such")},
                                           exitCode);
    EXPECT_FALSE(options);
    EXPECT_EQ(exitCode, 2);
}

// The real program, started as child processes, offscreen.
class ProgramTest : public ::testing::Test {
protected:
    ProgramTest() {
        tokenId = env.createToken(DemoTokenSettings());
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.path()));
        environment.insert(QStringLiteral("IXA_MIDDLEWARE"),
                           QString::fromStdString(testsupport::SoftTokenPath()));
        // These tests are about how the process starts and ends. In about one run in fifteen the
        // sanitized program reports 152 bytes that Qt Core allocates as lost at exit, and ends with 1;
        // leaks are the in-process suites' concern, so the children do not check for them.
        QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) +
                               QStringLiteral("detect_leaks=0"));
    }

    std::unique_ptr<QProcess> Start(const QStringList& arguments = {}) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->start(QStringLiteral(IXA_ADMINTOOL_PATH), arguments);
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }

    // Whether the process holds an flock() lock, as /proc/locks lists them.
    static bool HoldsFileLock(qint64 pid) {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            if (line.find("FLOCK") != std::string::npos &&
                line.find(" " + std::to_string(pid) + " ") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    testsupport::SoftTokenEnvironment env;
    testsupport::TempDirectory runtime;
    std::string tokenId;
    QProcessEnvironment environment;
};

// The version comes from the build, and like the help it needs no window system.
TEST_F(ProgramTest, PrintsTheProjectVersionWithoutADisplay) {
    for (const char* variable : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        environment.remove(QString::fromLatin1(variable));
    }
    std::unique_ptr<QProcess> program = Start({QStringLiteral("--version")});
    ASSERT_TRUE(program->waitForFinished(30000));
    EXPECT_EQ(program->exitCode(), 0) << program->readAllStandardError().toStdString();
    EXPECT_EQ(program->readAllStandardOutput(), QByteArray("ixa-admintool " IXA_VERSION "\n"));
}

TEST_F(ProgramTest, ASecondCopyEndsSilently) {
    std::unique_ptr<QProcess> first = Start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return HoldsFileLock(first->processId()); }, 30000))
        << first->readAllStandardError().toStdString();

    std::unique_ptr<QProcess> second = Start();
    ASSERT_TRUE(second->waitForFinished(30000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(second->readAllStandardOutput(), QByteArray());
    EXPECT_EQ(second->readAllStandardError(), QByteArray());
    EXPECT_EQ(first->state(), QProcess::Running); // the first copy is not disturbed

    // However the first copy ends, it leaves nothing behind that stops the next start.
    first->kill();
    first->waitForFinished(10000);
    std::unique_ptr<QProcess> third = Start({QStringLiteral("--exit-after-first-paint")});
    ASSERT_TRUE(third->waitForFinished(60000));
    EXPECT_EQ(third->exitCode(), 0) << third->readAllStandardError().toStdString();
    EXPECT_EQ(third->readAllStandardOutput(), QByteArray("first-paint\n"));
}

// Whatever lies where the tool reads its settings and its language file, it starts and paints: a
// directory at the language file's path once aborted it, a FIFO as settings.ini blocked it, and a
// link to /dev/zero was read without end.
TEST_F(ProgramTest, StartsWhateverLiesAtItsFilePaths) {
    const struct {
        const char* name;
        const char* path; // under the working folder
        void (*make)(const std::string&);
    } cases[] = {
        {"directory as the language file", "lang/quvex_VN.lng",
         [](const std::string& p) { std::filesystem::create_directories(p); }},
        {"FIFO as the language file", "lang/quvex_VN.lng",
         [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"FIFO as the settings", "config/ixa-admintool/settings.ini",
         [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"settings linked to /dev/zero", "config/ixa-admintool/settings.ini",
         [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
        {"language file linked to /dev/zero", "lang/quvex_VN.lng",
         [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDirectory work;
        const std::string path = work.path() + "/" + c.path;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        c.make(path);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                           QString::fromStdString(work.path() + "/config"));

        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(QString::fromStdString(work.path()));
        process.start(QStringLiteral(IXA_ADMINTOOL_PATH), {QStringLiteral("--exit-after-first-paint")});
        ASSERT_TRUE(process.waitForStarted(10000));
        const bool finished = process.waitForFinished(60000);
        if (!finished) {
            process.kill();
            process.waitForFinished(10000);
        }
        EXPECT_TRUE(finished);
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        EXPECT_EQ(process.readAllStandardOutput(), QByteArray("first-paint\n"));
    }
}

// Without a runtime directory the clear copy of the language file goes to a folder that the program
// makes for itself in the temporary directory, and takes away again when it ends normally.
TEST_F(ProgramTest, PrivateFolderOfTheClearCopyGoesWithTheProgram) {
    testsupport::TempDirectory temporary;
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    environment.insert(QStringLiteral("TMPDIR"), QString::fromStdString(temporary.path()));
    const auto copies = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(temporary.path())) {
            if (entry.path().filename().string().rfind("ixa-admintool.", 0) == 0 &&
                std::filesystem::exists(entry.path() / "temp.lng")) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    };

    // Killed, the program cannot clean up: its copy shows where it went.
    std::unique_ptr<QProcess> running = Start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return copies().size() == 1; }, 30000));
    running->kill();
    running->waitForFinished(10000);
    const std::vector<std::string> left = copies();
    EXPECT_FALSE(std::filesystem::exists(temporary.path() + "/temp.lng"));

    std::unique_ptr<QProcess> ending = Start({QStringLiteral("--exit-after-first-paint")});
    ASSERT_TRUE(ending->waitForFinished(60000));
    EXPECT_EQ(ending->exitCode(), 0) << ending->readAllStandardError().toStdString();
    EXPECT_EQ(ending->readAllStandardOutput(), QByteArray("first-paint\n"));
    EXPECT_EQ(copies(), left);
}
