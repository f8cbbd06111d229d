#include "settings.h"
#include "test_environment.h"

#include <gtest/gtest.h>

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
              "language_file=/x/y.lng\nall_pages=yes\n[Other]\nmiddleware=ignored.so\n");
    ReloadSettings();
    EXPECT_EQ(CurrentSettings().middleware, "libfromini.so");
    EXPECT_EQ(CurrentSettings().programKey1.view(), "IniKey_1");
    EXPECT_TRUE(CurrentSettings().programKey2 == defaults.programKey2);
    EXPECT_EQ(CurrentSettings().languageFile, "/x/y.lng");
    EXPECT_TRUE(CurrentSettings().allPages);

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

} // namespace
