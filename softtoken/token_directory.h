// Where the software token keeps its token files.
#pragma once

#include <string>

namespace softtoken {

// The token directory the module uses: $IXA_SOFTTOKEN_DIR, else $XDG_DATA_HOME/ixa-softtoken/tokens,
// else ~/.local/share/ixa-softtoken/tokens. A setuid or setgid program reads no variable: its folder
// is the one of the user who runs it.
std::string DefaultTokenDirectory();

} // namespace softtoken
