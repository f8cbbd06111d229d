#include "softtoken/token_directory.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace softtoken {

std::string DefaultTokenDirectory() {
    // Registered with p11-kit, the module is loaded by every client, setuid and setgid programs among
    // them; there the environment belongs to whoever started the program, so it chooses no folder.
    if (const char* dir = secure_getenv("IXA_SOFTTOKEN_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    if (const char* data = secure_getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return std::string(data) + "/ixa-softtoken/tokens";
    }
    const char* home = secure_getenv("HOME");
    if (home == nullptr || *home == '\0') {
        const struct passwd* pw = ::getpwuid(::getuid());
        home = pw != nullptr ? pw->pw_dir : "/";
    }
    return std::string(home) + "/.local/share/ixa-softtoken/tokens";
}

} // namespace softtoken
