#include "base/own_folder.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

bool IsOwnFolder(const std::string& path, OthersMay others) {
    const mode_t refused = others == OthersMay::Nothing ? (S_IRWXG | S_IRWXO) : (S_IWGRP | S_IWOTH);
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & refused) == 0;
}

bool MakeOwnFolder(const std::string& path, OthersMay others) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    return IsOwnFolder(path, others);
}
