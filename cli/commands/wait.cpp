// ixa-admin wait: waits for a token to be inserted or removed. It blocks in C_WaitForSlotEvent where the
// module offers it and looks at the slots every 200 ms otherwise.
#include "cli/command_support.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// How long the blocked wait is given to return once C_Finalize has asked it to.
constexpr std::chrono::seconds kFinalizeGrace{5};

// What one blocking C_WaitForSlotEvent came to.
enum class SlotWait {
    kEvent,       // a slot changed; what changed is read again by the caller
    kUnsupported, // the module cannot block or report events: the caller polls
    kTimedOut,    // the time ran out; the middleware is finalised
};

// One C_WaitForSlotEvent that blocks, on a thread of its own, so that the time limit is kept: when it
// runs out, C_Finalize ends the blocked call (the way PKCS#11 gives for it). The thread owns its share
// of the state, so a module that ignores C_Finalize keeps a detached thread, not this one.
SlotWait WaitForSlotEvent(TokenContext& context,
                          std::optional<std::chrono::steady_clock::time_point> deadline) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<CK_RV> rv;
    };
    const auto shared = std::make_shared<Shared>();
    CK_FUNCTION_LIST* const f = context.functionList;
    std::thread([shared, f] {
        CK_SLOT_ID slot = 0;
        const CK_RV rv = f->C_WaitForSlotEvent(0, &slot, nullptr);
        const std::lock_guard lock(shared->mutex);
        shared->rv = rv;
        shared->done.notify_all();
    }).detach();

    std::unique_lock lock(shared->mutex);
    const auto returned = [&] { return shared->rv.has_value(); };
    if (!deadline) {
        shared->done.wait(lock, returned);
    } else if (!shared->done.wait_until(lock, *deadline, returned)) {
        lock.unlock();
        f->C_Finalize(nullptr);
        lock.lock();
        shared->done.wait_for(lock, kFinalizeGrace, returned);
        return SlotWait::kTimedOut;
    }
    // CKR_OK: an event. Anything else (CKR_FUNCTION_NOT_SUPPORTED, CKR_NO_EVENT from a module that
    // does not block) leaves polling as the only way.
    return *shared->rv == CKR_OK ? SlotWait::kEvent : SlotWait::kUnsupported;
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
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout >= 0) {
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(timeout));
    }
    const auto timedOut = [&] {
        return Error(kExitNoToken,
                     Text(removed ? LangKey::kCliNotRemovedInTime : LangKey::kCliNotInsertedInTime));
    };
    // The module's events are counted from its C_Initialize, before this first look: a change that
    // comes in between is an event the first wait returns at once.
    const auto before = PresentTokens(context);
    bool blocking = true;
    for (;;) {
        if (blocking) {
            switch (WaitForSlotEvent(context, deadline)) {
            case SlotWait::kEvent:
                break;
            case SlotWait::kUnsupported:
                blocking = false;
                continue;
            case SlotWait::kTimedOut:
                throw timedOut();
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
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
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            throw timedOut();
        }
    }
}

} // namespace cli
