#include "text/lang_text.h"

#include "base/executable_dir.h"
#include "base/own_folder.h"
#include "base/regular_file.h"
#include "base/utf.h"
#include "text/des3.h"
#include "text/lang_file.h"
#include "text/settings.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The installed data folder, seen from the programs' folder.
#ifndef IXA_DATA_DIR_FROM_BIN
#define IXA_DATA_DIR_FROM_BIN "../share/ixa-admintool"
#endif

namespace {

std::mutex g_loadMutex;
// Set once the cache holds a text; from then on the cache is never written again.
std::atomic<bool> g_filled{false};
LangTextIndex g_cache;
// The language file whose content gave no text, as it was then: it is not read again until it changes.
std::optional<FileStamp> g_unusableFile;
// The private folder made for the clear copy when there is no usable runtime directory. A new one is
// made in each run, so it goes when the program ends rather than pile up in the temporary directory.
struct PrivateFolder {
    std::string path;
    ~PrivateFolder() {
        if (!path.empty()) {
            unlink((path + "/temp.lng").c_str());
            rmdir(path.c_str());
        }
    }
} g_privateDir;

std::string WithoutTrailingSlashes(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir;
}

// The clear copy is the whole text in clear, so it goes where no other user can see or plant a file:
// the user's runtime directory, or else a folder of our own made with mkdtemp() in the temporary
// directory (kept for the rest of the run). Empty when neither can be had.
std::string TempCopyDirectory() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        if (std::string dir = WithoutTrailingSlashes(runtime); IsOwnFolder(dir, OthersMay::Nothing)) {
            return dir;
        }
    }
    if (!g_privateDir.path.empty() && IsOwnFolder(g_privateDir.path, OthersMay::Nothing)) {
        return g_privateDir.path;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = WithoutTrailingSlashes(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    pattern += "/ixa-admintool.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    g_privateDir.path = pattern;
    return pattern;
}

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> ReadAll(int fd) {
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// Another process of the same user (a test program beside another) may write the copy at the same
// time; the lock, dropped when the descriptor closes, keeps it from cutting the file under our read.
bool LockWhole(int fd) {
    int rc;
    do {
        rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Writes the clear copy and reads it back through the same descriptor. A link, a file of another
// user or one with other names (hard links) is refused rather than written through, wherever the
// copy lies.
std::optional<std::string> WriteAndReadBack(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> result;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
        ((st.st_mode & 07777) == 0600 || fchmod(fd, 0600) == 0) && LockWhole(fd) && ftruncate(fd, 0) == 0 &&
        WriteAll(fd, bytes) && lseek(fd, 0, SEEK_SET) == 0) {
        result = ReadAll(fd);
    }
    close(fd);
    return result;
}

// Reads the first language file found. One whose content gave no text before is skipped while it
// stays unchanged, so a broken file costs one read, not one per lookup.
std::u16string Load(std::u16string_view path) {
    const Settings& settings = CurrentSettings();
    const std::vector<std::string> candidates = settings.languageFile.empty()
                                                    ? LanguageFileCandidates(Utf16ToUtf8(path))
                                                    : std::vector<std::string>{settings.languageFile};
    std::optional<FileReadResult> file;
    for (const auto& candidate : candidates) {
        FileReadResult read = ReadRegularFile(candidate, kMaxLanguageFileSize, g_unusableFile);
        if (read.status == FileReadResult::Status::Unchanged) {
            return {};
        }
        if (read.ok()) {
            file = std::move(read);
            break;
        }
    }
    if (!file) {
        return {};
    }
    Des3Context des;
    if (!des.SetProgramKey()) {
        return {};
    }
    const std::string clear = DecipherLanguageFile(file->bytes, des);
    if (ClearTextFromBytes(clear).empty()) {
        g_unusableFile = file->stamp;
        return {};
    }
    const std::string dir = TempCopyDirectory();
    if (dir.empty()) {
        return {};
    }
    const std::optional<std::string> readBack = WriteAndReadBack(dir + "/temp.lng", clear);
    if (!readBack) {
        return {};
    }
    return ClearTextFromBytes(*readBack);
}

} // namespace

std::vector<std::string> LanguageFileCandidates(std::string_view path) {
    if (!path.empty() && path.front() == '/') {
        return {std::string(path)};
    }
    std::vector<std::string> candidates{std::string(path)};
    // Beside the program in a build tree; in the data folder where it is installed.
    if (const std::string exeDir = ExecutableDir(); !exeDir.empty()) {
        candidates.push_back(exeDir + "/" + std::string(path));
        candidates.push_back(exeDir + "/" IXA_DATA_DIR_FROM_BIN "/" + std::string(path));
    }
    return candidates;
}

std::u16string LangText(std::u16string_view path, std::u16string_view key) {
    if (!g_filled.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_loadMutex);
        if (!g_filled.load(std::memory_order_relaxed)) {
            std::u16string text = Load(path);
            if (text.empty()) {
                return {};
            }
            g_cache = LangTextIndex(std::move(text));
            g_filled.store(true, std::memory_order_release);
        }
    }
    return g_cache.Find(key);
}

std::u16string_view ProgramLanguageFile() {
    return CurrentSettings().language == Language::English ? kEnglishLanguageFile : kLanguageFile;
}

std::u16string LangText(LangKey key) {
    const std::string number = std::to_string(KeyNumber(key)) + "=";
    return LangText(ProgramLanguageFile(), std::u16string(number.begin(), number.end()));
}

void LoadLangText() {
    // Any key loads the file; the text itself is not wanted.
    (void)LangText(LangKey::kManageToken);
}

void ResetLangTextCacheForTests() {
    std::lock_guard lock(g_loadMutex);
    g_filled.store(false, std::memory_order_release);
    g_cache = LangTextIndex();
    g_unusableFile.reset();
}
