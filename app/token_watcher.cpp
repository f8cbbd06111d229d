#include "app/token_watcher.h"

#include <algorithm>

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

void TokenWatcher::Run() {
    if (!LoadMiddleware(context_)) {
        exitCode_ = 1; // the window works on; pulling the token out just goes unnoticed
        return;
    }
    CK_FUNCTION_LIST& f = *context_.functionList;

    const std::optional<std::vector<TokenSlot>> tokens = ListTokens(context_);
    bool readable = tokens && std::any_of(tokens->begin(), tokens->end(),
                                          [](const TokenSlot& token) { return token.present; });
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
            if (!Pause()) {
                break;
            }
            continue;
        }
        CK_TOKEN_INFO info{};
        const bool nowReadable = f.C_GetTokenInfo(slot, &info) == CKR_OK;
        const bool wasReadable = readable;
        readable = nowReadable;
        if (rv == CKR_OK) {
            // An event: report what its slot holds now.
            Report(nowReadable);
            continue;
        }
        // No events from this middleware: each pass reads the slot instead. A readable token is
        // reported every pass (it only enables the tree again); a token going away is reported once,
        // when it stops being readable, or every pass without a token would throw the window back to
        // the start page. Poll at the usual pace instead of spinning.
        if (nowReadable || wasReadable) {
            Report(nowReadable);
        }
        if (!Pause()) {
            break;
        }
    }
    exitCode_ = 0;
}
