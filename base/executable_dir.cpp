/*
 * Cuts the running program's path at its last slash.
 */
#include "base/executable_dir.h"

#include <unistd.h>

std::string ExecutableDir() {
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        return {};
    }
    // readlink adds no terminating null, hence the explicit length.
    const std::string exe(buffer, static_cast<std::size_t>(length));
    const auto slash = exe.rfind('/');
    // "/opt/x" gives "/opt", but "/x" gives an empty string.
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}
