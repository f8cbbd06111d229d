// The command line of ixa-admin: the global options, the command and its own options, and the token
// they name.
#pragma once

#include "cli/commands.h"

#include <string>
#include <vector>

namespace cli {

// A command line that cannot be run as written.
struct Usage {
    std::string message;
};

struct Invocation {
    const Command* command = nullptr;
    Arguments args;
    std::string slot;
    std::string serial;
    std::string token; // a PKCS#11 URI
    bool json = false;
    bool help = false;
    bool version = false;
};

// Reads the words after the program's name. Throws Usage.
Invocation Parse(const std::vector<std::string>& words);

// Points the token layer at the token the operator named with --slot, --serial or --token. Throws Usage
// or CommandError.
void ChooseToken(const Invocation& call);

} // namespace cli
