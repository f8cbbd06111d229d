// The program's settings: read once from an INI file, never written.
//
// Sources, each overriding the one before: the built-in defaults, the settings files (where they live:
// base/settings_file.h), then the environment variables named below.
//
//   key              environment           meaning
//   middleware       IXA_MIDDLEWARE        middleware library: a path, or a name looked for among the modules
//                                          installed with the programs, then on the library search path
//   language         IXA_LANGUAGE          vi (default) or en: which of the shipped language files is read
//   language_file    IXA_LANGUAGE_FILE     language file; empty means the one of `language` in the usual
//                                          places. A file named here wins over `language`.
//   program_key1     IXA_PROGRAM_KEY1      first half of the program key, 8 characters
//   program_key2     IXA_PROGRAM_KEY2      second half of the program key, 8 characters
//   default_pin      IXA_DEFAULT_PIN       PIN entry the initialise-token page starts with
//   default_so_pin   IXA_DEFAULT_SO_PIN    SO PIN entry the unlock-code page starts with
//   all_pages        IXA_ALL_PAGES         1/true/yes: the tree also offers the information pages
//   trust_folder     IXA_TRUST_FOLDER      a folder of CA certificates trusted besides the system's store: every
//                                          regular file in it (not below it) holding PEM or DER certificates
//   bridge_module    IXA_BRIDGE_MODULE     the PKCS#11 module the bridge middleware (bridge/) serves: a name
//                                          on the library search path, or a path; read by the bridge only
//
// An unknown language (neither vi nor en) is kept in unknownLanguage and Vietnamese is used: the window
// and ixa-admin say so when they start, rather than quietly showing another language than the one asked.
//
// A settings file that is not a regular file or holds more than 1 MiB, and a value longer than 4096
// characters, are left out and named in problems(); what came before them holds.
//
// Secrets (the key halves and the default PINs) are never printed, not even in problems().
#pragma once

#include "base/secure_buffer.h"

#include <string>
#include <string_view>
#include <vector>

enum class Language { Vietnamese, English };

struct Settings {
    std::string middleware;
    std::string languageFile;
    Language language = Language::Vietnamese;
    // The value of an unknown language setting, as given; empty when the setting was usable.
    std::string unknownLanguage;
    SecureBytes programKey1;
    SecureBytes programKey2;
    SecureBytes defaultPin;
    SecureBytes defaultSoPin;
    bool allPages = false;
    std::string trustFolder;

    // Values found unusable and replaced by their defaults, described without their contents.
    std::vector<std::string> problems;

    static Settings Defaults();

    // Reads the files and the environment as described above.
    static Settings Load();
};

// Applies the keys of an INI text's [General] section (and of the lines before any section) over
// `settings`, as a settings file does; unusable values are named in its problems. The caller wipes
// the text.
void ApplySettingsText(Settings& settings, std::string_view content);

// The process-wide settings, loaded on first use.
const Settings& CurrentSettings();

// Loads the settings again: for tests, which change the environment between cases.
void ReloadSettings();
