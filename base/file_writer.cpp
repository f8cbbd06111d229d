#include "base/file_writer.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

FileWriteResult Failure(int error) {
    FileWriteResult result;
    result.status = FileWriteResult::Status::Failed;
    result.error = error;
    return result;
}

FileWriteResult NotRegular(int error) {
    FileWriteResult result;
    result.status = FileWriteResult::Status::NotRegular;
    result.error = error;
    return result;
}

// What stands at the path: nothing and a regular file may be replaced, anything else may not. lstat, so
// that a link (even a dangling one) counts as itself and not as what it points to.
FileWriteResult CheckTarget(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? FileWriteResult{FileWriteResult::Status::Written, 0} : Failure(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        return NotRegular(ELOOP);
    }
    if (S_ISDIR(st.st_mode)) {
        return NotRegular(EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
        return NotRegular(0);
    }
    return {FileWriteResult::Status::Written, 0};
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string BaseOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::size_t kSuffixDigits = 16;
constexpr char kTemporaryEnd[] = ".tmp";

// A new file beside the target that nobody else can have opened: O_EXCL under a random name, and
// O_NOFOLLOW so that a link planted under that name is not followed either.
int CreateTemporary(const std::string& path, std::string& temp) {
    std::random_device entropy;
    std::mt19937_64 random((static_cast<std::uint64_t>(entropy()) << 32) ^ entropy());
    const std::string folder = FolderOf(path);
    const std::string base = BaseOf(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[kSuffixDigits + 4];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        temp = (folder == "/" ? "" : folder) + "/." + base + "." + suffix + kTemporaryEnd;
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

} // namespace

FileWriteResult CheckWritableTarget(const std::string& path) {
    if (path.empty() || path.back() == '/') {
        return NotRegular(EISDIR);
    }
    if (const FileWriteResult target = CheckTarget(path); !target.ok()) {
        return target;
    }
    const std::string folder = FolderOf(path);
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) {
        return Failure(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return Failure(ENOTDIR);
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        return Failure(errno);
    }
    return {FileWriteResult::Status::Written, 0};
}

FileWriteResult WriteFileReplacing(const std::string& path, std::string_view bytes) {
    if (path.empty() || path.back() == '/') {
        return NotRegular(EISDIR);
    }
    if (const FileWriteResult target = CheckTarget(path); !target.ok()) {
        return target;
    }
    std::string temp;
    const int fd = CreateTemporary(path, temp);
    if (fd < 0) {
        return Failure(errno);
    }
    const auto abandon = [&](int error) {
        close(fd);
        unlink(temp.c_str());
        return Failure(error);
    };
    if (!WriteAll(fd, bytes) || fsync(fd) != 0) {
        return abandon(errno);
    }
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        return Failure(error);
    }
    // Checked again just before the rename: what stood there may have been swapped meanwhile. rename()
    // itself never follows a link at the target; it would replace the link, which is refused here.
    if (const FileWriteResult target = CheckTarget(path); !target.ok()) {
        unlink(temp.c_str());
        return target;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        return Failure(error);
    }
    // The rename is durable once the folder is synced; a failure here leaves the new file in place, so
    // it is not reported as a failed write.
    if (const int dir = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return {FileWriteResult::Status::Written, 0};
}

int RemoveStrayTemporaries(const std::string& path) {
    if (path.empty() || path.back() == '/') {
        return 0;
    }
    const std::string folder = FolderOf(path);
    const std::string prefix = "." + BaseOf(path) + ".";
    const std::size_t length = prefix.size() + kSuffixDigits + sizeof kTemporaryEnd - 1;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() != length || !name.starts_with(prefix) || !name.ends_with(kTemporaryEnd)) {
            continue;
        }
        const std::string_view digits = name.substr(prefix.size(), kSuffixDigits);
        if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
            continue;
        }
        struct stat st {};
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            unlinkat(dirfd(dir), entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    closedir(dir);
    return removed;
}

std::string DescribeWriteFailure(const FileWriteResult& result) {
    switch (result.status) {
    case FileWriteResult::Status::Written:
        return {};
    case FileWriteResult::Status::NotRegular:
        if (result.error == ELOOP) {
            return "a symbolic link, which is never followed";
        }
        if (result.error == EISDIR) {
            return "a folder";
        }
        return "not a regular file, which is never replaced";
    case FileWriteResult::Status::Failed:
        break;
    }
    return result.error != 0 ? std::strerror(result.error) : "cannot be written";
}
