// ixa-admin: every operation of the administration tool from the command line, for scripts that
// prepare tokens one after another.
#include "base/process_guard.h"
#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "cli/invocation.h"
#include "cli/output.h"
#include "text/settings.h"
#include "text/visible_text.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace cli;

int Fail(const std::string& command, bool json, const CommandError& error) {
    // Once standard output is closed (it failed under export-cert), the error can only go to the
    // terminal's other stream.
    if (json && !StandardOutputClosed()) {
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
        WriteStandardOutput(ToJson(out) + "\n");
    } else {
        // The message may quote a name from the token or the command line.
        std::cerr << "ixa-admin: " << VisibleText(error.message);
        if (error.rv) {
            std::cerr << " (" << RvName(*error.rv) << ")";
        }
        std::cerr << "\n";
    }
    return error.exitCode;
}

// A language setting the program does not know is said once, before the command runs: the texts are
// Vietnamese then, which the operator did not ask for.
void WarnOfUnknownLanguage() {
    const std::string& language = CurrentSettings().unknownLanguage;
    if (language.empty()) {
        return;
    }
    std::cerr << "ixa-admin: " << VisibleText(Text(LangKey::kUnknownLanguage, {language})) << "\n";
}

// Every way out passes here: what standard output was given must have reached it.
int Finish(int exitCode) {
    const int error = CloseStandardOutput();
    if (error == 0) {
        return exitCode;
    }
    std::cerr << "ixa-admin: " << StandardOutputFailure(error) << "\n";
    return exitCode == kExitOk ? kExitFile : exitCode;
}

int Run(const std::vector<std::string>& words) {
    bool json = std::find(words.begin(), words.end(), "--json") != words.end();
    std::string commandName;
    try {
        const Invocation call = Parse(words);
        if (call.help) {
            WriteStandardOutput(HelpText());
            return kExitOk;
        }
        if (call.version) {
            WriteStandardOutput(std::string("ixa-admin ") + IXA_VERSION + "\n");
            return kExitOk;
        }
        commandName = call.command->name;
        WarnOfUnknownLanguage();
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
            WriteStandardOutput(ToJson(out) + "\n");
        } else {
            WriteStandardOutput(ToText(report));
        }
        return kExitOk;
    } catch (const Usage& usage) {
        return Fail(commandName, json, {kExitUsage, usage.message, std::nullopt, Value::Object()});
    } catch (const CommandError& error) {
        return Fail(commandName, json, error);
    } catch (const std::exception& e) {
        return Fail(commandName, json,
                    {kExitRefused, Text(LangKey::kCliUnexpected, {e.what()}), std::nullopt, Value::Object()});
    }
}

} // namespace

int main(int argc, char** argv) {
    ProtectProcessMemory(); // before any PIN can reach memory
    return Finish(Run(std::vector<std::string>(argv + 1, argv + argc)));
}
