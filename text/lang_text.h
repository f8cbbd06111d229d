// Texts of the program, looked up by key ("90=") in the enciphered language file.
//
// The first lookup deciphers the file, writes the clear bytes to "temp.lng" in the user's runtime
// directory ($XDG_RUNTIME_DIR when it is the user's own and closed to others, else a private folder
// made in the temporary directory and removed at exit), created owner-only and never through a link, reads
// them back and keeps them for the rest of the run; every later lookup works on memory only. While no load
// has produced any text, each lookup tries again, except that a file whose content gave no text is not read
// again until it changes. Only a regular file of at most kMaxLanguageFileSize bytes is read. Loads are
// serialised; once the cache is filled, lookups take no lock.
#pragma once

#include "text/lang_keys.h"

#include <string>
#include <string_view>
#include <vector>

// The shipped language files: Vietnamese, the default, and English.
inline constexpr std::u16string_view kLanguageFile = u"lang/quvex_VN.lng";
inline constexpr std::u16string_view kEnglishLanguageFile = u"lang/quvex_EN.lng";

// The shipped file of the language setting (text/settings.h).
std::u16string_view ProgramLanguageFile();

// The text of `key` (written with its "="), or the empty text when the file or the key is missing.
// A non-empty language_file setting replaces `path` and the search below.
std::u16string LangText(std::u16string_view path, std::u16string_view key);

// The text of `key` in the program's language file (ProgramLanguageFile(), or the language_file
// setting): the one lookup every front end uses.
std::u16string LangText(LangKey key);

// Does the first lookup's work now, if no lookup has filled the cache yet: reads, deciphers and keeps
// the program's language file. Start-up runs it on a thread of its own; a lookup meanwhile waits for it.
void LoadLangText();

// Where a relative `path` is looked for, in order: the current directory, the folder of the
// executable, the installed data folder. An absolute path is only itself.
std::vector<std::string> LanguageFileCandidates(std::string_view path);

// For tests only: empties the cache so the next lookup loads again. Must not run while another
// thread looks up a text.
void ResetLangTextCacheForTests();
