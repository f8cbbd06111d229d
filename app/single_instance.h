// The single-instance lock: one copy of the tool per user at a time.
//
// The lock is an exclusive flock() on an owner-only file named after the tool's GUID in the user's
// runtime directory. The kernel drops it when the process ends, however it ends, so a crashed copy
// never blocks the next start and no stale file has to be cleaned up (the file itself stays).
#pragma once

#include <string>

inline constexpr char kSingleInstanceName[] = "{8C10B82C-5675-47F3-9679-C9ADD1ABBC97}";

// The user's runtime directory: $XDG_RUNTIME_DIR when it is an absolute path to a directory that only
// the user can write to; otherwise "<temporary directory>/ixa-admintool-<uid>", created owner-only when
// missing and used only when it is such a directory. Empty when neither is usable.
std::string UserRuntimeDirectory();

class SingleInstanceLock {
public:
    enum class State {
        Acquired,    // this process holds the lock
        HeldByOther, // another process holds it: this copy must end
        Unavailable, // no lock could be made (no usable directory, a foreign file, …); start anyway
    };

    // Tries to take the lock "<directory>/<name>.lock" without waiting. An empty directory means
    // UserRuntimeDirectory().
    explicit SingleInstanceLock(const std::string& name = kSingleInstanceName, std::string directory = {});
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    State state() const { return state_; }
    // The lock file's path; empty when no directory was usable.
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    State state_ = State::Unavailable;
    std::string path_;
};
