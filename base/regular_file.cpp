#include "base/regular_file.h"

#include "base/secure_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

FileStamp StampOf(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Closes the descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

FileReadResult ReadRegularFile(const std::string& path, std::size_t limit,
                               const std::optional<FileStamp>& unless) {
    FileReadOptions options;
    options.limit = limit;
    options.unless = unless;
    return ReadRegularFile(path, options);
}

FileReadResult ReadRegularFile(const std::string& path, const FileReadOptions& options) {
    const std::size_t limit = options.limit;
    FileReadResult result;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (options.refuseLinks ? O_NOFOLLOW : 0);
    const Descriptor fd(open(path.c_str(), flags));
    if (fd.get() < 0) {
        result.error = errno;
        result.status = errno == ENOENT || errno == ENOTDIR ? FileReadResult::Status::Missing
                        : errno == ELOOP && options.refuseLinks ? FileReadResult::Status::Link
                                                                : FileReadResult::Status::Failed;
        return result;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        result.error = errno;
        return result;
    }
    result.stamp = StampOf(st);
    result.changedNanoseconds = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    if (!S_ISREG(st.st_mode)) {
        result.status = FileReadResult::Status::NotRegular;
        result.error = S_ISDIR(st.st_mode) ? EISDIR : 0;
        return result;
    }
    if (options.ownFilesOnly && st.st_uid != geteuid()) {
        result.status = FileReadResult::Status::ForeignOwner;
        return result;
    }
    if (options.unless && *options.unless == *result.stamp) {
        result.status = FileReadResult::Status::Unchanged;
        return result;
    }
    if (st.st_size < 0 || (!options.prefix && static_cast<std::uint64_t>(st.st_size) > limit)) {
        result.status = FileReadResult::Status::TooLarge;
        return result;
    }
    // One byte more than the size, so a file that grows meanwhile is noticed; the buffer is sized once
    // in the usual case, so a file of secrets leaves no copies behind in freed memory.
    const std::size_t expected = std::min(static_cast<std::size_t>(st.st_size), limit);
    std::string bytes(expected + 1, '\0');
    const auto fail = [&](FileReadResult::Status status, int error) {
        SecureWipe(bytes.data(), bytes.size()); // the part read may hold secrets
        result.status = status;
        result.error = error;
        return result;
    };
    std::size_t done = 0;
    for (;;) {
        if (options.prefix && done >= limit) {
            done = limit;
            break;
        }
        if (done == bytes.size()) {
            if (done > limit) {
                return fail(FileReadResult::Status::TooLarge, 0);
            }
            bytes.resize(std::min(limit + 1, bytes.size() * 2));
        }
        const ssize_t n = read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(FileReadResult::Status::Failed, errno);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    result.bytes = std::move(bytes);
    result.status = FileReadResult::Status::Read;
    return result;
}

std::string DescribeReadFailure(const FileReadResult& result, std::size_t limit) {
    switch (result.status) {
    case FileReadResult::Status::Read:
        return {};
    case FileReadResult::Status::NotRegular:
        return "not a regular file";
    case FileReadResult::Status::Link:
        return "a symbolic link, which is never followed";
    case FileReadResult::Status::ForeignOwner:
        return "belongs to another user";
    case FileReadResult::Status::TooLarge:
        return "larger than " + std::to_string(limit) + " bytes";
    case FileReadResult::Status::Unchanged:
        return "unchanged since it was last found unusable";
    case FileReadResult::Status::Missing:
    case FileReadResult::Status::Failed:
        break;
    }
    return result.error != 0 ? std::strerror(result.error) : "cannot be read";
}
