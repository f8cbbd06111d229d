// The token directory on disk: token files, the reader table, the directory lock and atomic writes.
//
// The directory holds one file per token, "<id>.token", and the reader table "readers", which says which
// token is plugged into which reader slot. Every change happens under an advisory lock on ".lock" and goes
// to a temporary file that is synced and then renamed over the old one, so readers never see half a file
// and a process killed mid-write leaves the old file whole. Everything is created readable by its owner only.
#pragma once

#include "softtoken/bytes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>

namespace softtoken {

class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Identifies one version of a file cheaply: a rename gives a new inode, a rewrite a new time or size.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    long long ctimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};

// Of the directory entry itself: a link is an entry that exists, whatever it points to.
FileStamp StampOf(const std::string& path);

// nullopt when the file does not exist; StorageError for any other failure, which includes anything but a
// regular file (a link, a FIFO, a device, a directory) and a file of more than `maxSize` bytes. Never
// blocks, whatever sits at the path.
std::optional<Bytes> ReadWholeFile(const std::string& path, std::size_t maxSize, FileStamp* stamp = nullptr);

// Writes `name` in `directory` atomically with mode 0600: temporary file, fsync, rename, fsync of the
// directory. Must be called under the DirectoryLock.
void WriteFileAtomically(const std::string& directory, const std::string& name, const Bytes& content);

// Writes `content` at `offset` of the regular file at `path`, first cutting off whatever lies beyond
// `offset`, and syncs it. Refuses any file but the one `stamp` names. Must be called under the DirectoryLock.
void WriteFileAt(const std::string& path, const FileStamp& stamp, off_t offset, const Bytes& content);

// Removes `name` from `directory` when it is there, and syncs the directory. Must be called under the
// DirectoryLock.
void RemoveFile(const std::string& directory, const std::string& name);

// Creates the directory and its parents as needed, mode 0700.
void EnsureDirectory(const std::string& directory);

// The advisory lock every writer of the directory takes. Blocks until it is free. Removes temporary files
// that a killed writer left behind, since nobody else can be writing while we hold the lock.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string& directory);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int fd_ = -1;
};

inline constexpr const char* kReaderTableName = "readers";
// Far beyond the longest honest table: 64 readers of one short line each.
inline constexpr std::size_t kMaxReaderTableSize = std::size_t{1} << 20;
inline constexpr const char* kTokenFileSuffix = ".token";

// A token in a reader slot. Every plugging gets a new number, so a process that looks only now and then
// still sees that a token was pulled out and put back.
struct PluggedToken {
    std::string id;
    std::uint64_t plugNumber = 0;
    bool operator==(const PluggedToken&) const = default;
};
// Reader slot number to the token in it.
using ReaderTable = std::map<int, PluggedToken>;
std::uint64_t NewPlugNumber();

std::string TokenFileName(const std::string& id);
std::string JoinPath(const std::string& directory, const std::string& name);
bool IsValidTokenId(const std::string& id);

// The reader table's text: a header line, then one line "<slot> <id> <plug number>" per reader.
// Parsing throws FormatError, naming `path`, for a damaged text.
ReaderTable ParseReaderTable(const std::string& text, const std::string& path);
std::string ReaderTableText(const ReaderTable& table);

// Reads the reader table; a missing file is an empty table. Throws FormatError for a damaged one.
ReaderTable ReadReaderTable(const std::string& directory, FileStamp* stamp = nullptr);
// Must be called under the DirectoryLock.
void WriteReaderTable(const std::string& directory, const ReaderTable& table);

} // namespace softtoken
