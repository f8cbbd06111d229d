/*
 * Holds the table of commands and the lookup of an option's value. Each row ties a command's name
 * to the syntax it accepts and the function that runs it, so a command line can be checked against
 * the row before anything runs.
 */
#include "cli/commands.h"

namespace cli {

// The fallback covers only an absent option; one given as empty text, or a flag, returns "".
std::string Arguments::get(const std::string& name, const std::string& fallback) const {
    const auto found = options.find(name);
    return found == options.end() ? fallback : found->second;
}

const std::vector<Command>& Commands() {
    // Built once, on the first call, and the reference stays valid afterwards. Rows are filled by
    // position, so they follow the field order of Command: "rename" with 1, 1 takes exactly one
    // positional word, "list" with 0, 0 none.
    static const std::vector<Command> commands = {
        {"info", {}, {}, 0, 0, RunInfo},
        {"change-pin", {"--pin-file", "--new-pin-file"}, {}, 0, 0, RunChangePin},
        {"change-so-pin", {"--so-pin-file", "--new-so-pin-file"}, {}, 0, 0, RunChangeSoPin},
        {"unblock", {"--so-pin-file", "--new-pin-file"}, {}, 0, 0, RunUnblock},
        {"init", {"--label", "--so-tries", "--user-tries", "--so-pin-file", "--pin-file"}, {}, 0, 0, RunInit},
        {"rename", {}, {}, 1, 1, RunRename},
        {"unlock-code", {"--challenge", "--so-pin-file"}, {}, 0, 0, RunUnlockCode},
        {"list", {"--pin-file"}, {"--uris"}, 0, 0, RunList},
        {"show-cert", {"--container", "--pin-file"}, {}, 0, 0, RunShowCert},
        {"install-cert", {"--pin-file"}, {}, 1, 1, RunInstallCert},
        {"import-pfx", {"--pin-file", "--pfx-password-file"}, {}, 1, 1, RunImportPfx},
        {"delete", {"--container", "--what", "--pin-file"}, {}, 0, 0, RunDelete},
        {"export-cert", {"--container", "-o", "--pin-file"}, {"--pem"}, 0, 0, RunExportCert},
        {"gen-csr",
         {"--cn", "--o", "--ou", "--l", "--s", "--c", "--e", "--tax-code", "--cmnd", "--cccd", "--bits",
          "--usage", "--out", "--pin-file", "--container"},
         {"--der"},
         0,
         0,
         RunGenCsr},
        {"check", {"--pin-file"}, {"--repair"}, 0, 0, RunCheck},
        {"wait", {"--timeout"}, {"--removed"}, 0, 0, RunWait},
    };
    return commands;
}

} // namespace cli
