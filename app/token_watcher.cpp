#include "app/token_watcher.h"

#include <algorithm>
#include <set>
#include <string>

TokenWatcher::TokenWatcher(TokenContext& context, Events events, std::chrono::milliseconds interval)
    : context_(context), events_(std::move(events)), interval_(interval) {}

TokenWatcher::~TokenWatcher() {
    Stop();
}

void TokenWatcher::Start() {
    if (thread_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
    }
    exitCode_ = -1;
    thread_ = std::thread([this] { Run(); });
}

void TokenWatcher::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool TokenWatcher::Pause() {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, interval_, [this] { return !running_; });
}

void TokenWatcher::Report(bool present) const {
    const std::function<void()>& event = present ? events_.tokenPresent : events_.tokenGone;
    if (event) {
        event();
    }
}

void TokenWatcher::ReportUnchanged() const {
    if (events_.tokenUnchanged) {
        events_.tokenUnchanged();
    }
}

void TokenWatcher::Run() {
    if (!LoadMiddleware(context_)) {
        exitCode_ = 1; // the window works on; pulling the token out just goes unnoticed
        return;
    }
    CK_FUNCTION_LIST& f = *context_.functionList;

    // Without events, one slot is read each pass: the first that holds a token now, else slot 0.
    CK_SLOT_ID polled = 0;
    bool readable = false;
    std::string serial;
    // The slots that held a token at the last look: only there can an event take a token away.
    std::set<CK_SLOT_ID> occupied;
    if (const std::optional<std::vector<TokenSlot>> tokens = ListTokens(context_)) {
        for (const TokenSlot& token : *tokens) {
            occupied.insert(token.slot);
        }
        const auto first = std::find_if(tokens->begin(), tokens->end(),
                                        [](const TokenSlot& token) { return token.present; });
        if (first != tokens->end()) {
            polled = first->slot;
            readable = true;
            serial = first->serial;
        }
    }
    if (readable) {
        Report(true);
    }

    CK_SLOT_ID slot = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_) {
                break;
            }
        }
        const CK_RV rv = f.C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
        if (rv == CKR_NO_EVENT) {
            if (!occupied.empty()) {
                ReportUnchanged();
            }
            if (!Pause()) {
                break;
            }
            continue;
        }
        CK_TOKEN_INFO info{};
        if (rv == CKR_OK) {
            // An event says only that the slot changed since the last look: a token that was there may
            // have been pulled out and put back, or swapped for another, within one interval. Either way
            // that token went, so its removal is reported first, then what the slot holds now. A slot
            // that held nothing had nothing to take away: a token plugged in beside the one in use must
            // not throw the window back to its start page.
            if (occupied.erase(slot) > 0) {
                Report(false);
            }
            if (f.C_GetTokenInfo(slot, &info) == CKR_OK) {
                occupied.insert(slot);
                Report(true);
            }
            continue;
        }
        // No events from this middleware: each pass reads the slot instead. A readable token is
        // reported every pass (it only enables the tree again); a token going away is reported once,
        // when it stops being readable, or every pass without a token would throw the window back to
        // the start page. Another serial number in the slot is a removal too. Poll at the usual pace
        // instead of spinning.
        const bool nowReadable = f.C_GetTokenInfo(polled, &info) == CKR_OK;
        const std::string nowSerial = nowReadable ? TokenSerial(info) : std::string();
        if (readable && (!nowReadable || nowSerial != serial)) {
            Report(false);
        }
        if (nowReadable) {
            Report(true);
            if (readable && nowSerial == serial) {
                ReportUnchanged();
            }
        }
        readable = nowReadable;
        serial = nowSerial;
        if (!Pause()) {
            break;
        }
    }
    exitCode_ = 0;
}
