// Managing software tokens from outside a PKCS#11 session: creating, listing, plugging, unplugging
// and removing the token files of a token directory. Used by the control program and by tests.
// Every function throws std::runtime_error with a message fit for a person when it cannot do its work;
// nothing is left half-written.
#pragma once

#include <string>
#include <vector>

namespace softtoken {

struct TokenSpec {
    std::string label = "Ixa Token";
    std::string soPin;
    std::string userPin;
    unsigned soMaxTries = 8;
    unsigned userMaxTries = 8;
    unsigned minPinLen = 4;
    unsigned maxPinLen = 16;
    unsigned long publicMemory = 65536;
    unsigned long privateMemory = 65536;
    std::string serial;  // empty: a serial number is generated
    int slot = -1;       // reader slot to plug into; -1: the first free one
};

struct TokenSummary {
    std::string id;      // the token's name in the directory
    bool plugged = false;
    int slot = -1;       // reader slot when plugged
    std::string label;
    std::string serial;
    unsigned soTriesLeft = 0;
    unsigned userTriesLeft = 0;
};

// The token directory the module uses: $IXA_SOFTTOKEN_DIR, else $XDG_DATA_HOME/ixa-softtoken/tokens,
// else ~/.local/share/ixa-softtoken/tokens.
std::string DefaultTokenDirectory();

// Creates a token, plugged into a reader slot, and returns its id.
std::string CreateToken(const std::string& directory, const TokenSpec& spec);
std::vector<TokenSummary> ListTokens(const std::string& directory);
void PlugToken(const std::string& directory, const std::string& id, int slot = -1);
void UnplugToken(const std::string& directory, const std::string& id);
void RemoveToken(const std::string& directory, const std::string& id);

} // namespace softtoken
