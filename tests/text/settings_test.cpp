#include "tests/text/test_environment.h"
#include "text/settings.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

TEST(Settings, IniFileThenEnvironment) {
    TestEnvironment env;
    env.SetEnv("IXA_PROGRAM_KEY1", std::nullopt);
    env.SetEnv("IXA_PROGRAM_KEY2", std::nullopt);
    const Settings defaults = Settings::Defaults();
    EXPECT_EQ(CurrentSettings().middleware, "libixa_ace_csp11.so");
    EXPECT_TRUE(CurrentSettings().programKey1 == defaults.programKey1); // never printed
    EXPECT_EQ(CurrentSettings().defaultPin.size(), 8u);
    EXPECT_EQ(CurrentSettings().defaultSoPin.size(), 24u);

    WriteFile(env.config() / "ixa-admintool" / "settings.ini",
              "; comment\n[General]\nmiddleware = libfromini.so\nprogram_key1=IniKey_1\n"
              "language_file=/x/y.lng\nall_pages=yes\ntrust_folder = /x/ca s\n[Other]\nmiddleware=ignored.so\n");
    ReloadSettings();
    EXPECT_EQ(CurrentSettings().middleware, "libfromini.so");
    EXPECT_EQ(CurrentSettings().programKey1.view(), "IniKey_1");
    EXPECT_TRUE(CurrentSettings().programKey2 == defaults.programKey2);
    EXPECT_EQ(CurrentSettings().languageFile, "/x/y.lng");
    EXPECT_TRUE(CurrentSettings().allPages);
    EXPECT_EQ(CurrentSettings().trustFolder, "/x/ca s");

    env.SetEnv("IXA_MIDDLEWARE", "/opt/lib/libfromenv.so");
    env.SetEnv("IXA_PROGRAM_KEY1", "EnvKey#1");
    EXPECT_EQ(CurrentSettings().middleware, "/opt/lib/libfromenv.so");
    EXPECT_EQ(CurrentSettings().programKey1.view(), "EnvKey#1");
    EXPECT_TRUE(CurrentSettings().problems.empty());
}

TEST(Settings, KeyOfTheWrongLengthIsReportedWithoutItsValue) {
    TestEnvironment env;
    env.SetEnv("IXA_PROGRAM_KEY2", "SecretTooLong");
    const Settings& s = CurrentSettings();
    EXPECT_TRUE(s.programKey2 == Settings::Defaults().programKey2);
    ASSERT_EQ(s.problems.size(), 1u);
    EXPECT_NE(s.problems[0].find("program_key2"), std::string::npos);
    EXPECT_EQ(s.problems[0].find("SecretTooLong"), std::string::npos);
}

// A settings file that cannot be an honest one is reported and left out; nothing blocks or reads
// without end, and the values from before it hold.
TEST(Settings, SomethingOtherThanASettingsFileIsReportedAndLeftOut) {
    const struct {
        const char* name;
        void (*make)(const fs::path&);
        const char* reason;
    } cases[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "not a regular file"},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
        {"too large",
         [](const fs::path& p) {
             WriteFile(p, "middleware=libtoolarge.so\n");
             fs::resize_file(p, (1 << 20) + 1);
         },
         "larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnvironment env;
        WriteFile(env.root() / "no-system-config" / "ixa-admintool" / "settings.ini",
                  "middleware=libsystem.so\n");
        const fs::path file = env.config() / "ixa-admintool" / "settings.ini";
        fs::create_directories(file.parent_path());
        c.make(file);
        ReloadSettings();
        const Settings& s = CurrentSettings();
        EXPECT_EQ(s.middleware, "libsystem.so");
        ASSERT_EQ(s.problems.size(), 1u);
        EXPECT_EQ(s.problems[0], file.string() + ": " + c.reason + "; its settings are not used");
    }
}

// Values beyond any honest length are refused by name, never shown, from a file and from the
// environment alike; a huge library name once crashed the tool inside dlopen().
TEST(Settings, OverlongValuesAreRefusedWithoutTheirContents) {
    const std::string huge(4097, 'S');
    const struct {
        const char* key;
        const char* variable;
    } cases[] = {
        {"middleware", "IXA_MIDDLEWARE"},     {"language_file", "IXA_LANGUAGE_FILE"},
        {"default_pin", "IXA_DEFAULT_PIN"},   {"default_so_pin", "IXA_DEFAULT_SO_PIN"},
        {"program_key1", "IXA_PROGRAM_KEY1"},
    };
    const Settings defaults = Settings::Defaults();
    for (const auto& c : cases) {
        for (const bool fromFile : {true, false}) {
            SCOPED_TRACE(std::string(c.key) + (fromFile ? " in the file" : " in the environment"));
            TestEnvironment env;
            env.SetEnv("IXA_PROGRAM_KEY1", std::nullopt);
            if (fromFile) {
                WriteFile(env.config() / "ixa-admintool" / "settings.ini",
                          std::string(c.key) + "=" + huge + "\nall_pages=1\n");
                ReloadSettings();
            } else {
                env.SetEnv(c.variable, huge);
            }
            const Settings& s = CurrentSettings();
            EXPECT_EQ(s.middleware, defaults.middleware);
            EXPECT_EQ(s.languageFile, "");
            EXPECT_TRUE(s.defaultPin == defaults.defaultPin);
            EXPECT_TRUE(s.defaultSoPin == defaults.defaultSoPin);
            EXPECT_TRUE(s.programKey1 == defaults.programKey1);
            EXPECT_EQ(s.allPages, fromFile); // the rest of the file still counts
            ASSERT_EQ(s.problems.size(), 1u);
            EXPECT_EQ(s.problems[0], std::string(c.key) + " is longer than 4096 characters; it is not used");
        }
    }
    // The longest accepted value.
    TestEnvironment env;
    env.SetEnv("IXA_MIDDLEWARE", std::string(4096, 'm'));
    EXPECT_EQ(CurrentSettings().middleware.size(), 4096u);
    EXPECT_TRUE(CurrentSettings().problems.empty());
}

} // namespace
