// ixa-admin wait: waits for a token to be inserted or removed, as the window's token watcher does.
#include "cli/command_support.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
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

// A time to wait, in seconds: decimal digits with at most one point ("5", "0.3", ".5", "2."). A sign, an
// exponent, "inf" or "nan" are refused, so the tool never waits forever or not at all by mistake.
double Seconds(const std::string& text) {
    const std::size_t digits =
        std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const std::size_t points = std::count(text.begin(), text.end(), '.');
    double seconds = -1;
    if (digits > 0 && digits + points == text.size() && points <= 1) {
        const auto [end, error] =
            std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
        if (error != std::errc() || end != text.data() + text.size()) {
            seconds = -1;
        }
    }
    if (!std::isfinite(seconds) || seconds < 0) {
        throw Error(kExitUsage, Text(LangKey::kCliTimeoutNumber, {text}));
    }
    return seconds;
}

} // namespace

void RunWait(const Arguments& args, Value& report) {
    const bool removed = args.has("--removed");
    // Negative: no time limit.
    const double timeout = args.has("--timeout") ? Seconds(args.get("--timeout")) : -1.0;
    TokenContext context;
    if (!LoadMiddleware(context)) {
        throw Error(kExitNoToken, Text(LangKey::kNoToken));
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
                        Text(removed ? LangKey::kCliNotRemovedInTime : LangKey::kCliNotInsertedInTime));
        }
    }
}

} // namespace cli
