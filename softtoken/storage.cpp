#include "softtoken/storage.h"

#include "softtoken/crypto.h"

#include "base/regular_file.h"
#include "base/secure_buffer.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace softtoken {
namespace {

constexpr const char* kLockName = ".lock";
constexpr const char* kTempPrefix = ".tmp-";
constexpr const char* kReaderTableHeader = "ixa-softtoken readers 1";

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
    throw StorageError(what + " " + path + ": " + std::strerror(error));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

long long Nanoseconds(const struct timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Writes all of `content` at `offset`; a failure throws, naming `path`.
void WriteAll(int fd, const std::string& path, off_t offset, const Bytes& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n =
            ::pwrite(fd, content.data() + done, content.size() - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("cannot write", path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Makes a rename or removal in the directory last; best effort, as the change itself is made.
void SyncDirectory(const std::string& directory) {
    Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
}

void RemoveStaleTemporaries(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return;
    }
    while (const struct dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, kTempPrefix, std::strlen(kTempPrefix)) == 0) {
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

} // namespace

FileStamp StampOf(const std::string& path) {
    struct stat st {};
    FileStamp stamp;
    if (::lstat(path.c_str(), &st) != 0) {
        return stamp;
    }
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtimeNs = Nanoseconds(st.st_mtim);
    stamp.ctimeNs = Nanoseconds(st.st_ctim);
    return stamp;
}

std::optional<Bytes> ReadWholeFile(const std::string& path, std::size_t maxSize, FileStamp* stamp) {
    FileReadOptions options;
    options.limit = maxSize;
    options.refuseLinks = true;
    // A file someone else put into the directory could hand this user a token, PINs and keys of theirs.
    options.ownFilesOnly = true;
    FileReadResult read = ReadRegularFile(path, options);
    switch (read.status) {
    case FileReadResult::Status::Read:
        break;
    case FileReadResult::Status::Missing:
        if (read.error == ENOENT) {
            if (stamp != nullptr) {
                *stamp = FileStamp{};
            }
            return std::nullopt;
        }
        Fail("cannot open", path, read.error);
    case FileReadResult::Status::Link:
        throw StorageError(path + " is a link, which is never followed");
    case FileReadResult::Status::NotRegular:
        throw StorageError(path + " is not a regular file");
    case FileReadResult::Status::ForeignOwner:
        throw StorageError(path + " belongs to another user");
    case FileReadResult::Status::TooLarge:
        throw StorageError(path + " is larger than any such file can be (" + std::to_string(maxSize) +
                           " bytes)");
    case FileReadResult::Status::Failed:
    case FileReadResult::Status::Unchanged:
        Fail("cannot read", path, read.error);
    }
    Bytes content(read.bytes.begin(), read.bytes.end());
    SecureWipe(read.bytes.data(), read.bytes.size()); // a token file holds keys
    if (stamp != nullptr) {
        const ::FileStamp& from = *read.stamp;
        stamp->exists = true;
        stamp->device = static_cast<dev_t>(from.device);
        stamp->inode = static_cast<ino_t>(from.inode);
        stamp->size = static_cast<off_t>(from.size);
        stamp->mtimeNs = from.modifiedSeconds * 1000000000LL + from.modifiedNanoseconds;
        stamp->ctimeNs = read.changedNanoseconds;
    }
    return content;
}

void WriteFileAtomically(const std::string& directory, const std::string& name, const Bytes& content) {
    const std::string target = JoinPath(directory, name);
    std::string temp;
    int raw = -1;
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temp = JoinPath(directory, std::string(kTempPrefix) + name + "-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(attempt));
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (raw < 0 && errno != EEXIST) {
            Fail("cannot create", temp, errno);
        }
    }
    if (raw < 0) {
        throw StorageError("cannot create a temporary file in " + directory);
    }
    Fd fd(raw);
    try {
        WriteAll(fd.get(), temp, 0, content);
    } catch (const StorageError&) {
        ::unlink(temp.c_str());
        throw;
    }
    if (::fsync(fd.get()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        Fail("cannot write", temp, error);
    }
    ::close(fd.release());
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        Fail("cannot replace", target, error);
    }
    SyncDirectory(directory);
}

void WriteFileAt(const std::string& path, const FileStamp& stamp, off_t offset, const Bytes& content) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        Fail("cannot open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        Fail("cannot examine", path, errno);
    }
    if (!S_ISREG(st.st_mode) || st.st_dev != stamp.device || st.st_ino != stamp.inode ||
        st.st_size < offset) {
        throw StorageError(path + " was replaced while it was locked");
    }
    if (st.st_size != offset && ::ftruncate(fd.get(), offset) != 0) {
        Fail("cannot cut", path, errno);
    }
    WriteAll(fd.get(), path, offset, content);
    if (::fdatasync(fd.get()) != 0) {
        Fail("cannot write", path, errno);
    }
}

void RemoveFile(const std::string& directory, const std::string& name) {
    const std::string path = JoinPath(directory, name);
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) {
            return;
        }
        Fail("cannot remove", path, errno);
    }
    SyncDirectory(directory);
}

void EnsureDirectory(const std::string& directory) {
    if (directory.empty()) {
        throw StorageError("no token directory given");
    }
    std::string path;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = directory.find('/', pos + 1);
        path = directory.substr(0, pos);
        if (path.empty()) {
            continue;
        }
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            Fail("cannot create the directory", path, errno);
        }
    }
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw StorageError(directory + " is not a directory");
    }
}

DirectoryLock::DirectoryLock(const std::string& directory) {
    const std::string path = JoinPath(directory, kLockName);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd_ < 0) {
        Fail("cannot open the lock file", path, errno);
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw StorageError(path + " is not a regular file");
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            ::close(fd_);
            Fail("cannot lock", path, error);
        }
    }
    RemoveStaleTemporaries(directory);
}

DirectoryLock::~DirectoryLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

std::uint64_t NewPlugNumber() {
    std::uint64_t number = 0;
    RandomBytes(reinterpret_cast<std::uint8_t*>(&number), sizeof number);
    return number;
}

std::string TokenFileName(const std::string& id) {
    return id + kTokenFileSuffix;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') {
        return directory + name;
    }
    return directory + "/" + name;
}

bool IsValidTokenId(const std::string& id) {
    if (id.empty() || id.size() > 16) {
        return false;
    }
    for (char c : id) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

ReaderTable ParseReaderTable(const std::string& text, const std::string& path) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kReaderTableHeader) {
        throw FormatError("the reader table " + path + " is damaged or of an unknown version");
    }
    ReaderTable table;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int slot = -1;
        PluggedToken plugged;
        std::string extra;
        if (!(fields >> slot >> plugged.id >> plugged.plugNumber) || (fields >> extra) || slot < 0 ||
            slot > 4096 || !IsValidTokenId(plugged.id) || table.count(slot) != 0) {
            throw FormatError("the reader table " + path + " is damaged");
        }
        for (const auto& [otherSlot, other] : table) {
            if (other.id == plugged.id) {
                throw FormatError("the reader table " + path + " is damaged");
            }
        }
        table.emplace(slot, plugged);
    }
    return table;
}

std::string ReaderTableText(const ReaderTable& table) {
    std::string text = std::string(kReaderTableHeader) + "\n";
    for (const auto& [slot, plugged] : table) {
        text += std::to_string(slot) + " " + plugged.id + " " + std::to_string(plugged.plugNumber) + "\n";
    }
    return text;
}

ReaderTable ReadReaderTable(const std::string& directory, FileStamp* stamp) {
    const std::string path = JoinPath(directory, kReaderTableName);
    std::optional<Bytes> content = ReadWholeFile(path, kMaxReaderTableSize, stamp);
    if (!content) {
        return {};
    }
    return ParseReaderTable(ToString(*content), path);
}

void WriteReaderTable(const std::string& directory, const ReaderTable& table) {
    WriteFileAtomically(directory, kReaderTableName, ToBytes(ReaderTableText(table)));
}

} // namespace softtoken
