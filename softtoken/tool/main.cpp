// ixa-softtoken: the control program of the software token. Creates, lists, plugs, unplugs and removes the
// tokens of a token directory.
#include "base/process_guard.h"
#include "base/secret_input.h"
#include "softtoken/admin.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage = R"(Usage: ixa-softtoken [--dir DIRECTORY] COMMAND [OPTIONS]

Commands:
  create [--label TEXT] [--serial ID] [--slot N | --unplugged]
         [--so-tries N] [--user-tries N] [--min-pin N] [--max-pin N]
         [--public-memory BYTES] [--private-memory BYTES]
         [--so-pin-file FILE] [--so-pin-env NAME] [--user-pin-file FILE] [--user-pin-env NAME]
         [--no-so-pin] [--no-user-pin]
      Creates a token (its serial number is made up unless given) and plugs it into a reader slot.
  list                 Shows every token: plugged or not, reader slot, label, serial, tries left.
  plug ID [--slot N]   Plugs a token into a reader slot (the first free one unless given).
  unplug ID            Pulls a token out of its reader slot.
  remove ID            Deletes a token for good.

PINs are never taken from the command line. Each PIN comes from a file (its first line; "-" is standard
input), else from an environment variable (IXA_SOFTTOKEN_SO_PIN and IXA_SOFTTOKEN_USER_PIN unless named
otherwise), else from the terminal with echo off.

The token directory is --dir, else $IXA_SOFTTOKEN_DIR, else $XDG_DATA_HOME/ixa-softtoken/tokens, else
~/.local/share/ixa-softtoken/tokens. IXA_SOFTTOKEN_SLOTS sets the number of reader slots (default 4).
)";

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

unsigned long ParseNumber(const std::string& option, const std::string& text, unsigned long max) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12) {
        throw UsageError(option + " needs a whole number, not \"" + text + "\"");
    }
    const unsigned long value = std::stoul(text);
    if (value > max) {
        throw UsageError(option + " must be at most " + std::to_string(max));
    }
    return value;
}

// Options of the form --name VALUE, and flags, after the command.
class Options {
public:
    Options(const std::vector<std::string>& args, const std::vector<std::string>& valued,
            const std::vector<std::string>& flags) {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a == "--so-pin" || a == "--user-pin" || a == "--pin") {
                throw UsageError(
                    "PINs are never taken from the command line, where others can read them; use " + a +
                    "-file or " + a + "-env");
            }
            if (a.rfind("--", 0) != 0) {
                positional_.push_back(a);
                continue;
            }
            if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
                values_[a] = "";
                continue;
            }
            if (std::find(valued.begin(), valued.end(), a) == valued.end()) {
                throw UsageError("unknown option " + a);
            }
            if (i + 1 >= args.size()) {
                throw UsageError(a + " needs a value");
            }
            values_[a] = args[++i];
        }
    }
    bool has(const std::string& name) const { return values_.count(name) != 0; }
    std::string get(const std::string& name, const std::string& fallback = "") const {
        auto it = values_.find(name);
        return it == values_.end() ? fallback : it->second;
    }
    const std::vector<std::string>& positional() const { return positional_; }

private:
    std::map<std::string, std::string> values_;
    std::vector<std::string> positional_;
};

std::string OneId(const Options& options, const std::string& command) {
    if (options.positional().size() != 1) {
        throw UsageError(command + " needs exactly one token id (see \"ixa-softtoken list\")");
    }
    return options.positional()[0];
}

int Create(const std::string& directory, const std::vector<std::string>& args) {
    const Options options(args,
                          {"--label", "--serial", "--slot", "--so-tries", "--user-tries", "--min-pin",
                           "--max-pin", "--public-memory", "--private-memory", "--so-pin-file",
                           "--so-pin-env", "--user-pin-file", "--user-pin-env"},
                          {"--unplugged", "--no-so-pin", "--no-user-pin"});
    if (!options.positional().empty()) {
        throw UsageError("create takes no argument \"" + options.positional()[0] + "\"");
    }
    softtoken::NewTokenSettings tokenSettings;
    tokenSettings.label = options.get("--label", tokenSettings.label);
    tokenSettings.serial = options.get("--serial");
    if (options.has("--slot") && options.has("--unplugged")) {
        throw UsageError("--slot and --unplugged exclude each other");
    }
    if (options.has("--slot")) {
        tokenSettings.slot = static_cast<int>(ParseNumber("--slot", options.get("--slot"), 63));
    }
    tokenSettings.plug = !options.has("--unplugged");
    if (options.has("--so-tries")) {
        tokenSettings.soMaxTries =
            static_cast<unsigned>(ParseNumber("--so-tries", options.get("--so-tries"), 255));
    }
    if (options.has("--user-tries")) {
        tokenSettings.userMaxTries =
            static_cast<unsigned>(ParseNumber("--user-tries", options.get("--user-tries"), 255));
    }
    if (options.has("--min-pin")) {
        tokenSettings.minPinLen =
            static_cast<unsigned>(ParseNumber("--min-pin", options.get("--min-pin"), 255));
    }
    if (options.has("--max-pin")) {
        tokenSettings.maxPinLen =
            static_cast<unsigned>(ParseNumber("--max-pin", options.get("--max-pin"), 255));
    }
    if (options.has("--public-memory")) {
        tokenSettings.publicMemory =
            ParseNumber("--public-memory", options.get("--public-memory"), 0xFFFFFFFFul);
    }
    if (options.has("--private-memory")) {
        tokenSettings.privateMemory =
            ParseNumber("--private-memory", options.get("--private-memory"), 0xFFFFFFFFul);
    }
    SecureBytes soPin;
    SecureBytes userPin;
    if (!options.has("--no-so-pin")) {
        soPin = ReadSecret(
            {options.get("--so-pin-file"), options.get("--so-pin-env", "IXA_SOFTTOKEN_SO_PIN")}, "SO PIN");
    }
    if (!options.has("--no-user-pin") && !options.has("--no-so-pin")) {
        userPin = ReadSecret(
            {options.get("--user-pin-file"), options.get("--user-pin-env", "IXA_SOFTTOKEN_USER_PIN")},
            "user PIN");
    }
    tokenSettings.soPin.assign(soPin.view());
    tokenSettings.userPin.assign(userPin.view());
    std::string id;
    try {
        id = softtoken::CreateToken(directory, tokenSettings);
    } catch (...) {
        SecureWipe(tokenSettings.soPin.data(), tokenSettings.soPin.size());
        SecureWipe(tokenSettings.userPin.data(), tokenSettings.userPin.size());
        throw;
    }
    SecureWipe(tokenSettings.soPin.data(), tokenSettings.soPin.size());
    SecureWipe(tokenSettings.userPin.data(), tokenSettings.userPin.size());
    std::cout << id << "\n";
    return 0;
}

int List(const std::string& directory, const std::vector<std::string>& args) {
    if (!args.empty()) {
        throw UsageError("list takes no argument \"" + args[0] + "\"");
    }
    const auto tokens = softtoken::ListTokens(directory);
    if (tokens.empty()) {
        std::cout << "No tokens in " << directory << "\n";
        return 0;
    }
    std::cout << std::left << std::setw(18) << "ID" << std::setw(9) << "READER" << std::setw(34) << "LABEL"
              << std::setw(18) << "SERIAL" << std::setw(10) << "SO TRIES"
              << "USER TRIES\n";
    for (const auto& t : tokens) {
        std::ostringstream reader;
        if (t.plugged) {
            reader << t.slot;
        } else {
            reader << "-";
        }
        std::cout << std::setw(18) << t.id << std::setw(9) << reader.str();
        if (!t.problem.empty()) {
            std::cout << "cannot be used: " << t.problem << "\n";
            continue;
        }
        const auto tries = [](bool set, unsigned left, unsigned max) {
            return set ? std::to_string(left) + "/" + std::to_string(max) : std::string("not set");
        };
        std::cout << std::setw(34) << ("\"" + t.label + "\"") << std::setw(18) << t.serial << std::setw(10)
                  << tries(t.initialized, t.soTriesLeft, t.soMaxTries)
                  << tries(t.userPinSet, t.userTriesLeft, t.userMaxTries) << "\n";
    }
    return 0;
}

int Run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string directory;
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
        std::cout << kUsage;
        return 0;
    }
    if (args.size() >= 2 && args[0] == "--dir") {
        directory = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (directory.empty()) {
        directory = softtoken::DefaultTokenDirectory();
    }
    if (args.empty()) {
        throw UsageError("no command given");
    }
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "create") {
        return Create(directory, args);
    }
    if (command == "list") {
        return List(directory, args);
    }
    if (command == "plug") {
        const Options options(args, {"--slot"}, {});
        const int slot =
            options.has("--slot") ? static_cast<int>(ParseNumber("--slot", options.get("--slot"), 63)) : -1;
        softtoken::PlugToken(directory, OneId(options, command), slot);
        return 0;
    }
    if (command == "unplug") {
        softtoken::UnplugToken(directory, OneId(Options(args, {}, {}), command));
        return 0;
    }
    if (command == "remove") {
        softtoken::RemoveToken(directory, OneId(Options(args, {}, {}), command));
        return 0;
    }
    throw UsageError("unknown command \"" + command + "\"");
}

} // namespace

int main(int argc, char** argv) {
    ProtectProcessMemory(); // it reads the PINs it creates tokens with
    try {
        return Run(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "ixa-softtoken: " << e.what() << "\nTry \"ixa-softtoken --help\".\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "ixa-softtoken: " << e.what() << "\n";
        return 1;
    }
}
