#include "app/single_instance.h"

#include "base/own_folder.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string TemporaryDirectory() {
    std::error_code ignored;
    std::string dir = std::filesystem::temp_directory_path(ignored).string();
    return dir.empty() ? std::string("/tmp") : dir;
}

} // namespace

std::string UserRuntimeDirectory() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
        if (IsOwnFolder(xdg, OthersMay::Enter)) {
            return xdg;
        }
    }
    // The temporary directory is shared: a name someone else made first (a link, their own
    // directory) is refused by the check below rather than used.
    std::string fallback = TemporaryDirectory() + "/ixa-admintool-" + std::to_string(getuid());
    return MakeOwnFolder(fallback, OthersMay::Enter) ? fallback : std::string();
}

SingleInstanceLock::SingleInstanceLock(const std::string& name, std::string directory) {
    if (directory.empty()) {
        directory = UserRuntimeDirectory();
    }
    if (directory.empty()) {
        return;
    }
    path_ = directory + "/" + name + ".lock";
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        return;
    }
    struct stat info {};
    if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != getuid()) {
        close(fd_);
        fd_ = -1;
        return;
    }
    int rc;
    do {
        rc = flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        state_ = State::Acquired;
        return;
    }
    state_ = (errno == EWOULDBLOCK) ? State::HeldByOther : State::Unavailable;
    close(fd_);
    fd_ = -1;
}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) {
        close(fd_); // drops the lock; the file stays for the next start
    }
}
