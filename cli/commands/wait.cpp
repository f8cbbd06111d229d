// ixa-admin wait: waits for a token to be inserted or removed, as the window's token watcher does.
#include "cli/command_support.h"

#include <chrono>
#include <set>
#include <thread>

namespace cli {

namespace {

// The tokens present now: slot and serial, so a token swapped in the same slot counts as new.
std::set<std::pair<CK_SLOT_ID, std::string>> PresentTokens(TokenContext& context) {
    std::set<std::pair<CK_SLOT_ID, std::string>> present;
    const std::optional<CK_SLOT_ID> chosen = ChosenTokenSlot();
    for (const TokenSlot& token : ListTokens(context).value_or(std::vector<TokenSlot>{})) {
        if (token.present && (!chosen || token.slot == *chosen)) {
            present.emplace(token.slot, token.serial);
        }
    }
    return present;
}

} // namespace

void RunWait(const Arguments& args, Value& report) {
    const bool removed = args.has("--removed");
    double timeout = -1;
    if (args.has("--timeout")) {
        try {
            timeout = std::stod(args.get("--timeout"));
        } catch (const std::exception&) {
            throw Error(kExitUsage, "--timeout needs a number of seconds");
        }
    }
    TokenContext context;
    if (!LoadMiddleware(context)) {
        throw Error(kExitNoToken,
                    Text(LangKey::kNoToken, "Cannot reach the token. Check that it is plugged in."));
    }
    const auto start = std::chrono::steady_clock::now();
    const auto before = PresentTokens(context);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto now = PresentTokens(context);
        const auto& from = removed ? before : now;
        const auto& other = removed ? now : before;
        for (const auto& token : from) {
            if (other.count(token) == 0) {
                report.add("event", removed ? "removed" : "inserted");
                report.add("slot", static_cast<long long>(token.first));
                report.add("serial", token.second);
                return;
            }
        }
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
        if (timeout >= 0 && waited.count() >= timeout) {
            throw Error(kExitNoToken,
                        removed ? "no token was removed in time" : "no token was inserted in time");
        }
    }
}

} // namespace cli
