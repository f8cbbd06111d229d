// The commands of ixa-admin: what each takes on the command line, and the function that runs it. Each
// command is the command-line form of one page or command of the window, over the same core
// (admin/), so it applies the same rules and reports the same language-file texts. One file under
// commands/ holds each command (or a few that share a page).
#pragma once

#include "cli/output.h"

#include <map>
#include <string>
#include <vector>

namespace cli {

// The command line after the global options: the command's own options and its positional words.
struct Arguments {
    std::map<std::string, std::string> options; // "--label" -> "text"; flags map to ""
    std::vector<std::string> positional;
    bool yes = false;  // --yes: no confirmation before init
    bool json = false; // --json: the report goes to a script

    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::string get(const std::string& name, const std::string& fallback = {}) const;
};

struct Command {
    const char* name;
    // Options taking a value, and flags, that this command accepts besides the global ones.
    std::vector<std::string> valued;
    std::vector<std::string> flags;
    std::size_t minPositional = 0;
    std::size_t maxPositional = 0;
    // Fills `report` (the fields of the outcome) or throws CommandError.
    void (*run)(const Arguments& args, Value& report);
};

// Every command, in the order --help lists them.
const std::vector<Command>& Commands();

// The commands' bodies: each fills `report` or throws CommandError.
void RunInfo(const Arguments& args, Value& report);
void RunChangePin(const Arguments& args, Value& report);
void RunChangeSoPin(const Arguments& args, Value& report);
void RunUnblock(const Arguments& args, Value& report);
void RunInit(const Arguments& args, Value& report);
void RunRename(const Arguments& args, Value& report);
void RunUnlockCode(const Arguments& args, Value& report);
void RunList(const Arguments& args, Value& report);
void RunShowCert(const Arguments& args, Value& report);
void RunInstallCert(const Arguments& args, Value& report);
void RunImportPfx(const Arguments& args, Value& report);
void RunDelete(const Arguments& args, Value& report);
void RunExportCert(const Arguments& args, Value& report);
void RunGenCsr(const Arguments& args, Value& report);
void RunCheck(const Arguments& args, Value& report);
void RunWait(const Arguments& args, Value& report);

} // namespace cli
