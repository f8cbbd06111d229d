#include "text/settings.h"

#include "base/settings_file.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>

namespace {

// The values the program ships with. The program key must match the language files and whoever
// checks unlock codes, so it only changes together with them.
constexpr std::string_view kDefaultMiddleware = "libixa_ace_csp11.so";
constexpr std::string_view kDefaultProgramKey1 = "Qv7#Tk2p";
constexpr std::string_view kDefaultProgramKey2 = "mX9$wL4r";
constexpr std::string_view kDefaultPin = "12345678";
constexpr std::string_view kDefaultSoPin = "Ixa@SoPin#2024!Token$Adm";
constexpr std::size_t kProgramKeyHalfLength = 8;
// Far beyond any honest value (a value is at most a path); larger ones are refused, as they would only
// cost memory or reach C interfaces that break on them (dlopen() on a huge name).
constexpr std::size_t kMaxValueLength = 4096;
constexpr std::string_view kKeys[] = {"middleware",   "language",    "language_file",  "program_key1",
                                      "program_key2", "default_pin", "default_so_pin", "all_pages",
                                      "trust_folder",   "bridge_module"};

bool ParseBool(std::string_view value) {
    return value == "1" || value == "true" || value == "yes" || value == "on";
}

void Apply(Settings& s, std::string_view key, std::string_view value) {
    if (value.size() > kMaxValueLength) {
        // Named without its value: some settings are secrets.
        if (std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys)) {
            s.problems.push_back(std::string(key) + " is longer than " + std::to_string(kMaxValueLength) +
                                 " characters; it is not used");
        }
        return;
    }
    if (key == "middleware") {
        if (!value.empty()) {
            s.middleware = std::string(value);
        }
    } else if (key == "language") {
        if (value == "vi" || value == "VI") {
            s.language = Language::Vietnamese;
            s.unknownLanguage.clear();
        } else if (value == "en" || value == "EN") {
            s.language = Language::English;
            s.unknownLanguage.clear();
        } else {
            s.language = Language::Vietnamese;
            s.unknownLanguage = value.empty() ? std::string("(empty)") : std::string(value);
            s.problems.push_back("language \"" + s.unknownLanguage +
                                 "\" is not known (vi or en); the Vietnamese texts are used");
        }
    } else if (key == "language_file") {
        s.languageFile = std::string(value);
    } else if (key == "program_key1" || key == "program_key2") {
        if (value.size() != kProgramKeyHalfLength) {
            s.problems.push_back(std::string(key) + " must be 8 characters; the built-in value is used");
        } else {
            (key == "program_key1" ? s.programKey1 : s.programKey2) = SecureBytes(value);
        }
    } else if (key == "default_pin") {
        s.defaultPin = SecureBytes(value);
    } else if (key == "default_so_pin") {
        s.defaultSoPin = SecureBytes(value);
    } else if (key == "all_pages") {
        s.allPages = ParseBool(value);
    } else if (key == "trust_folder") {
        s.trustFolder = std::string(value);
    }
}

std::mutex g_settingsMutex;
std::unique_ptr<Settings> g_settings;

} // namespace

Settings Settings::Defaults() {
    Settings s;
    s.middleware = std::string(kDefaultMiddleware);
    s.programKey1 = SecureBytes(kDefaultProgramKey1);
    s.programKey2 = SecureBytes(kDefaultProgramKey2);
    s.defaultPin = SecureBytes(kDefaultPin);
    s.defaultSoPin = SecureBytes(kDefaultSoPin);
    return s;
}

void ApplySettingsText(Settings& settings, std::string_view content) {
    ForEachSettingsEntry(content,
                         [&](std::string_view key, std::string_view value) { Apply(settings, key, value); });
}

Settings Settings::Load() {
    Settings s = Defaults();
    ReadSettingsFiles([&](std::string_view key, std::string_view value) { Apply(s, key, value); },
                      s.problems);
    static constexpr struct {
        const char* variable;
        const char* key;
    } kEnvironment[] = {
        {"IXA_MIDDLEWARE", "middleware"},     {"IXA_LANGUAGE", "language"},
        {"IXA_LANGUAGE_FILE", "language_file"},
        {"IXA_PROGRAM_KEY1", "program_key1"}, {"IXA_PROGRAM_KEY2", "program_key2"},
        {"IXA_DEFAULT_PIN", "default_pin"},   {"IXA_DEFAULT_SO_PIN", "default_so_pin"},
        {"IXA_ALL_PAGES", "all_pages"},       {"IXA_TRUST_FOLDER", "trust_folder"},
    };
    for (const auto& entry : kEnvironment) {
        if (const char* value = std::getenv(entry.variable)) {
            Apply(s, entry.key, value);
        }
    }
    return s;
}

const Settings& CurrentSettings() {
    std::lock_guard lock(g_settingsMutex);
    if (!g_settings) {
        g_settings = std::make_unique<Settings>(Settings::Load());
    }
    return *g_settings;
}

void ReloadSettings() {
    std::lock_guard lock(g_settingsMutex);
    g_settings = std::make_unique<Settings>(Settings::Load());
}
