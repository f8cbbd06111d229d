// Where the settings file lives and how it reads. The tool's settings (text/settings.h) and the bridge
// middleware both read it, so its places and its syntax are written down once, here.
//
// The file is settings.ini in the folder ixa-admintool under each folder of $XDG_CONFIG_DIRS (default
// /etc/xdg), then under $XDG_CONFIG_HOME (default ~/.config). Lines are "key = value"; lines starting
// with ';' or '#' are comments; only entries before any section or in [General] count.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Larger files are refused: nothing honest comes near it.
inline constexpr std::size_t kMaxSettingsFileSize = 1 << 20;

// The settings files in the order they apply: a later one overrides an earlier one.
std::vector<std::string> SettingsFilePaths();

// Calls `apply` for every entry of one settings file's text, with trimmed keys and values.
void ForEachSettingsEntry(std::string_view content,
                          const std::function<void(std::string_view key, std::string_view value)>& apply);

// Calls `apply` for every entry of every settings file, in the order above, with trimmed keys and
// values. A file that is present but cannot be read (not a regular file, too large, unreadable) is
// described in `problems` and left out. The file's bytes are wiped once read: some values are secrets.
void ReadSettingsFiles(const std::function<void(std::string_view key, std::string_view value)>& apply,
                       std::vector<std::string>& problems);
