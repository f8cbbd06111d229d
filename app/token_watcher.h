// The token watcher: a thread that notices the token being plugged in or pulled out.
//
// It binds the middleware on the window's own context, then polls C_WaitForSlotEvent without
// blocking and waits one poll interval after each empty poll. An event on a slot that held a token
// counts as that token's removal: it reports tokenGone, then tokenPresent when the slot holds a readable
// token now, so a token pulled out and plugged in again (or swapped) within one interval is not taken
// for the same login's token. An event on a slot that held none reports only tokenPresent, when a
// readable token came.
// After a pass that changed nothing, tokenUnchanged is reported while a token is in.
// All are called on the watcher thread: whoever touches windows from them must post that work to the
// user-interface thread.
//
// The wait is on a condition variable, so Stop() wakes it at once: stopping and joining takes at most
// the middleware call that is under way. A middleware that cannot report events (C_WaitForSlotEvent
// failing otherwise than with CKR_NO_EVENT) is polled instead: the first slot holding a token at start
// is read once per interval; tokenGone is reported when its readable token stops being readable or
// shows another serial number (followed by tokenPresent for the new one).
#pragma once

#include "token/context.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class TokenWatcher {
public:
    static constexpr std::chrono::milliseconds kPollInterval{2000};

    struct Events {
        std::function<void()> tokenPresent; // a token could be read (also at start when one is plugged)
        std::function<void()> tokenGone;    // a slot event, or the polled token went or changed
        // A pass found the token that was there before still there (no slot event; when polling, the
        // same serial number). Its contents may have changed all the same, through another program's
        // session: a view of them reads them again. May be empty.
        std::function<void()> tokenUnchanged;
    };

    // The context is used only by the watcher thread while it runs, and must outlive it.
    TokenWatcher(TokenContext& context, Events events, std::chrono::milliseconds interval = kPollInterval);
    ~TokenWatcher(); // stops and joins
    TokenWatcher(const TokenWatcher&) = delete;
    TokenWatcher& operator=(const TokenWatcher&) = delete;

    void Start();
    // Asks the thread to stop, wakes it and waits for it. Safe to call more than once.
    void Stop();

    bool Started() const { return thread_.joinable(); }
    // What the thread ended with: 0 after a stop, 1 when the middleware could not be loaded;
    // -1 while it runs or before it started.
    int ExitCode() const { return exitCode_.load(); }

private:
    void Run();
    // Waits one interval unless a stop comes first. False once the watcher is to stop.
    bool Pause();
    void Report(bool present) const;
    void ReportUnchanged() const;

    TokenContext& context_;
    Events events_;
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false; // guarded by mutex_
    std::atomic<int> exitCode_{-1};
    std::thread thread_;
};
