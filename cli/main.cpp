// ixa-admin: every operation of the administration tool from the command line, for scripts that
// prepare tokens one after another.
#include "cli/commands.h"
#include "cli/help.h"
#include "cli/invocation.h"
#include "cli/output.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace cli;

int Fail(const std::string& command, bool json, const CommandError& error) {
    if (json) {
        Value out;
        out.add("command", command);
        out.add("ok", false);
        out.add("exit", static_cast<long long>(error.exitCode));
        out.add("error", error.message);
        if (error.rv) {
            out.add("rv", RvName(*error.rv));
        }
        for (const auto& [name, value] : error.details.members) {
            out.add(name, value);
        }
        std::cout << ToJson(out) << "\n";
    } else {
        std::cerr << "ixa-admin: " << error.message;
        if (error.rv) {
            std::cerr << " (" << RvName(*error.rv) << ")";
        }
        std::cerr << "\n";
    }
    return error.exitCode;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    bool json = std::find(words.begin(), words.end(), "--json") != words.end();
    std::string commandName;
    try {
        const Invocation call = Parse(words);
        if (call.help) {
            std::cout << kHelp;
            return kExitOk;
        }
        if (call.version) {
            std::cout << "ixa-admin " << IXA_VERSION << "\n";
            return kExitOk;
        }
        commandName = call.command->name;
        ChooseToken(call);
        Value report;
        call.command->run(call.args, report);
        if (!report.members.empty() && report.members.front().first == "quiet") {
            return kExitOk;
        }
        if (json) {
            Value out;
            out.add("command", commandName);
            out.add("ok", true);
            for (auto& [name, value] : report.members) {
                out.add(name, std::move(value));
            }
            std::cout << ToJson(out) << "\n";
        } else {
            std::cout << ToText(report);
        }
        return kExitOk;
    } catch (const Usage& usage) {
        return Fail(commandName, json, {kExitUsage, usage.message, std::nullopt, Value::Object()});
    } catch (const CommandError& error) {
        return Fail(commandName, json, error);
    } catch (const std::exception& e) {
        return Fail(
            commandName, json,
            {kExitRefused, std::string("unexpected failure: ") + e.what(), std::nullopt, Value::Object()});
    }
}
