// Writing a file the user named, so that the old file stays whole until the new one is complete:
// the bytes go to a new temporary file beside the target, which is synced and then renamed over it.
// Only a regular file (or nothing) is replaced: a link is never followed, and a device, a FIFO or a
// folder at the path is refused, so `--out /dev/null` run as root never replaces the system's node.
#pragma once

#include <string>
#include <string_view>

struct FileWriteResult {
    enum class Status {
        Written,
        NotRegular, // something other than a regular file stands at the path (a link, a device, a folder …)
        Failed,     // the folder, the write, the sync, the close or the rename failed; `error` says why
    };
    Status status = Status::Failed;
    int error = 0; // errno for Failed; for NotRegular, ELOOP for a link, EISDIR for a folder, else 0

    bool ok() const { return status == Status::Written; }
};

// Whether WriteFileReplacing could write at `path` now: nothing or a regular file stands there, and its
// folder exists and may be written. For a caller that must know before it does slow or lasting work.
FileWriteResult CheckWritableTarget(const std::string& path);

// Writes `bytes` to `path` whole, with mode 0666 less the umask. On any failure the old file at the path,
// if there was one, is as it was and no temporary file is left.
FileWriteResult WriteFileReplacing(const std::string& path, std::string_view bytes);

// Removes the temporary files that WriteFileReplacing left beside `path` when its process was killed
// before the rename: regular files named ".NAME.<16 hex digits>.tmp" in the target's folder, where NAME
// is the target's name. Links and anything else under such a name stay. Returns how many went. A writer
// of the same target running at this very moment would lose its temporary file and fail; a caller runs
// this before its own write to a target nobody else writes.
int RemoveStrayTemporaries(const std::string& path);

// Why a write failed, in a few English words for a message ("a symbolic link, which is never
// followed", the system's text for the error), for the developer tools. Empty for Written. A program
// that speaks its user's language words the status and error itself.
std::string DescribeWriteFailure(const FileWriteResult& result);
