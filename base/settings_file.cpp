/*
 * Finds the settings files from the environment and hands their entries one by one to a callback.
 * ReadSettingsFiles walks the paths from SettingsFilePaths, loads each file whole and runs the
 * line parser over its bytes. Nothing is merged here: a key that stands in several files reaches
 * the callback once for each, so overriding works only if the callback lets the last call win.
 */
#include "base/settings_file.h"

#include "base/regular_file.h"
#include "base/secure_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace {

std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

void ReadOneFile(const std::string& path,
                 const std::function<void(std::string_view key, std::string_view value)>& apply,
                 std::vector<std::string>& problems) {
    FileReadResult file = ReadRegularFile(path, kMaxSettingsFileSize);
    if (file.status == FileReadResult::Status::Missing) {
        return;
    }
    if (!file.ok()) {
        problems.push_back(path + ": " + DescribeReadFailure(file, kMaxSettingsFileSize) +
                           "; its settings are not used");
        return;
    }
    // The views passed to apply point into file.bytes, which is wiped right after this call, so
    // apply must copy whatever it keeps.
    ForEachSettingsEntry(file.bytes, apply);
    SecureWipe(file.bytes.data(), file.bytes.size());
}

} // namespace

void ForEachSettingsEntry(std::string_view content,
                          const std::function<void(std::string_view key, std::string_view value)>& apply) {
    std::string section;
    for (std::size_t start = 0; start < content.size();) {
        // A last line without a newline ends at content.size(); start then becomes one more than
        // the size, which ends the loop.
        const std::size_t end = std::min(content.find('\n', start), content.size());
        const std::string_view text = Trim(content.substr(start, end - start));
        start = end + 1;
        if (text.empty() || text.front() == ';' || text.front() == '#') {
            continue;
        }
        if (text.front() == '[') {
            // Without a closing bracket substr takes the rest of the line, so "[General" also
            // opens General. "[]" gives an empty name, which counts like the top of the file.
            section = std::string(Trim(text.substr(1, text.find(']') - 1)));
            continue;
        }
        if (!section.empty() && section != "General") {
            continue;
        }
        const auto eq = text.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        // Only the first '=' splits: "a = b=c" gives "a" and "b=c". Either side may be empty.
        apply(Trim(text.substr(0, eq)), Trim(text.substr(eq + 1)));
    }
}

std::vector<std::string> SettingsFilePaths() {
    std::string systemDirs = Env("XDG_CONFIG_DIRS");
    if (systemDirs.empty()) {
        systemDirs = "/etc/xdg";
    }
    // Earlier entries of XDG_CONFIG_DIRS matter more, so they are applied last.
    std::stringstream list(systemDirs);
    std::vector<std::string> dirs;
    for (std::string dir; std::getline(list, dir, ':');) {
        if (!dir.empty()) {
            // Inserting at the front turns "/a:/b" into /b, /a; the home folder is added after
            // them and so overrides both.
            dirs.insert(dirs.begin(), dir);
        }
    }
    std::string home = Env("XDG_CONFIG_HOME");
    if (home.empty() && !Env("HOME").empty()) {
        home = Env("HOME") + "/.config";
    }
    if (!home.empty()) {
        dirs.push_back(home);
    }
    for (auto& dir : dirs) {
        dir += "/ixa-admintool/settings.ini";
    }
    return dirs;
}

void ReadSettingsFiles(const std::function<void(std::string_view key, std::string_view value)>& apply,
                       std::vector<std::string>& problems) {
    for (const auto& path : SettingsFilePaths()) {
        ReadOneFile(path, apply, problems);
    }
}
