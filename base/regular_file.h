// Reading a file that anyone may have replaced by something else: a FIFO, a directory, a link to a
// device, or something huge. Only a regular file is read, opening never blocks, and no read goes
// beyond the caller's limit. Every file the programs take from outside is read here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// What identifies one version of a file: a rewrite changes its size or time, a replacement its inode.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;

    bool operator==(const FileStamp&) const = default;
};

struct FileReadResult {
    enum class Status {
        Read,         // `bytes` holds the whole file (or its first `limit` bytes, for a prefix read)
        Missing,      // no such file (or a folder on the way is missing)
        NotRegular,   // a directory, FIFO, device, socket …
        Link,         // a symbolic link, where links are refused
        ForeignOwner, // owned by another user, where only the caller's own files are read
        TooLarge,     // more bytes than the limit
        Failed,       // could not be opened or read; `error` says why
        Unchanged,    // the file still has the stamp the caller named, so it was not read
    };
    Status status = Status::Failed;
    int error = 0;                  // errno for Missing and Failed; EISDIR for a directory (NotRegular)
    std::optional<FileStamp> stamp; // set whenever the file could be opened
    std::int64_t changedNanoseconds = 0; // the inode's change time then, for callers that watch it too
    std::string bytes;

    bool ok() const { return status == Status::Read; }
};

struct FileReadOptions {
    std::size_t limit = 0;
    // Read at most `limit` bytes from the start instead of refusing a larger file (the first line of a
    // file of secrets).
    bool prefix = false;
    bool refuseLinks = false;
    // Files that decide what the reader may do (a token's PINs and keys) must be the user's own.
    bool ownFilesOnly = false;
    // When the opened file still carries this stamp, nothing is read and the status is Unchanged.
    std::optional<FileStamp> unless;
};

FileReadResult ReadRegularFile(const std::string& path, const FileReadOptions& options);

// Reads the regular file at `path` whole when it holds at most `limit` bytes.
FileReadResult ReadRegularFile(const std::string& path, std::size_t limit,
                               const std::optional<FileStamp>& unless = std::nullopt);

// Why a read did not give the file, in a few English words for a message ("not a regular file",
// "larger than 1048576 bytes", the system's text for the error), for the developer tools and the logs.
// Empty for Read. A program that speaks its user's language words the status and error itself.
std::string DescribeReadFailure(const FileReadResult& result, std::size_t limit);
