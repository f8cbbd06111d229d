// The token watcher on its own, against the software token: what it reports, that it stops at once,
// and how it treats a middleware without slot events.
#include "app/token_watcher.h"
#include "softtoken/admin.h"
#include "tests/app/app_fixture.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

using namespace apptest;
using namespace std::chrono_literals;

namespace {

// Waits (without an event loop: the watcher's events are plain calls) until `done` holds.
template <class F> bool WaitUntil(F done, std::chrono::milliseconds limit = 6000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class WatcherTest : public ::testing::Test {
protected:
    TokenWatcher::Events Counting() {
        return {[this] {
                    ++present;
                    Note('P');
                },
                [this] {
                    ++gone;
                    Note('G');
                },
                {}};
    }
    void Note(char event) {
        std::lock_guard<std::mutex> lock(sequenceMutex);
        sequence += event;
    }
    // The reports since the last call, in order: P for present, G for gone.
    std::string TakeSequence() {
        std::lock_guard<std::mutex> lock(sequenceMutex);
        return std::exchange(sequence, std::string());
    }
    // Waits until the watcher has made `polls` more passes than now.
    bool WaitForPasses(const char* entry, unsigned long polls) {
        const unsigned long now = env.wrap().calls(entry);
        return WaitUntil([&] { return env.wrap().calls(entry) >= now + polls; });
    }

    testsupport::SoftTokenEnvironment env;
    TokenContext context;
    std::atomic<int> present{0};
    std::atomic<int> gone{0};
    std::mutex sequenceMutex;
    std::string sequence; // guarded by sequenceMutex
};

} // namespace

TEST_F(WatcherTest, ReportsTheTokenAndItsRemoval) {
    const std::string id = env.createToken(DemoTokenSettings());
    TokenWatcher watcher(context, Counting(), 20ms);
    watcher.Start();
    EXPECT_TRUE(WaitUntil([&] { return present >= 1; }));
    EXPECT_EQ(gone, 0);

    softtoken::UnplugToken(env.directory(), id);
    EXPECT_TRUE(WaitUntil([&] { return gone == 1; }));
    // Counted before plugging: a watcher quick enough to report at once must not be missed.
    const int before = present;
    softtoken::PlugToken(env.directory(), id, 0);
    EXPECT_TRUE(WaitUntil([&] { return present > before; }));
    EXPECT_EQ(gone, 1);

    watcher.Stop();
    EXPECT_FALSE(watcher.Started());
    EXPECT_EQ(watcher.ExitCode(), 0);
    // Nothing reaches the middleware once Stop() has returned.
    const unsigned long calls = env.wrap().callLog().size();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(env.wrap().callLog().size(), calls);
    CloseMiddleware(context);
}

TEST_F(WatcherTest, StopWakesItFromItsPause) {
    // With an interval of an hour, only a stop that wakes the pause can end the thread.
    TokenWatcher watcher(context, Counting(), std::chrono::hours(1));
    watcher.Start();
    ASSERT_TRUE(WaitUntil([&] { return env.wrap().calls("C_WaitForSlotEvent") >= 1; }));
    auto stopped = std::async(std::launch::async, [&] { watcher.Stop(); });
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready) << "Stop() sleeps out the poll interval";
    stopped.wait();
    EXPECT_EQ(watcher.ExitCode(), 0);
    CloseMiddleware(context);
}

TEST_F(WatcherTest, EndsWhenTheMiddlewareCannotBeBound) {
    testsupport::SoftTokenEnvironment::UseMiddleware(env.directory() + "/no-such-middleware.so");
    TokenWatcher watcher(context, Counting(), 20ms);
    watcher.Start();
    EXPECT_TRUE(WaitUntil([&] { return watcher.ExitCode() == 1; }));
    watcher.Stop();
    EXPECT_EQ(present + gone, 0);
}

// A middleware that cannot report slot events is polled: removal is reported once, and a slot
// without a token is not reported again and again.
TEST_F(WatcherTest, PollsAMiddlewareWithoutSlotEvents) {
    env.wrap().fail("C_WaitForSlotEvent", 1, CKR_FUNCTION_NOT_SUPPORTED, kFaultWrapRepeat);
    const std::string id = env.createToken(DemoTokenSettings());
    TokenWatcher watcher(context, Counting(), 20ms);
    watcher.Start();
    ASSERT_TRUE(WaitUntil([&] { return env.wrap().calls("C_GetTokenInfo") >= 3; }));
    EXPECT_EQ(gone, 0);

    softtoken::UnplugToken(env.directory(), id);
    EXPECT_TRUE(WaitUntil([&] { return gone == 1; }));
    const unsigned long polls = env.wrap().calls("C_GetTokenInfo");
    ASSERT_TRUE(WaitUntil([&] { return env.wrap().calls("C_GetTokenInfo") >= polls + 3; }));
    EXPECT_EQ(gone, 1);

    watcher.Stop();
    CloseMiddleware(context);
}

// A token pulled out and plugged in again, or swapped for another, between two passes leaves a single
// slot event: it must read as the removal it was, followed by the token there now.
TEST_F(WatcherTest, AnEventWithinOneIntervalIsARemovalThenWhatTheSlotHolds) {
    softtoken::NewTokenSettings otherSettings = DemoTokenSettings();
    otherSettings.serial = "99990001";
    otherSettings.plug = false;
    const std::string other = env.createToken(otherSettings);
    const std::string id = env.createToken(DemoTokenSettings());
    const struct {
        const char* name;
        std::string out;
        std::string in;
    } cases[] = {{"plugged in again", id, id}, {"swapped", id, other}, {"swapped back", other, id}};

    TokenWatcher watcher(context, Counting(), 150ms);
    watcher.Start();
    ASSERT_TRUE(WaitUntil([&] { return present >= 1; }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WaitForPasses("C_WaitForSlotEvent", 1));
        TakeSequence();
        softtoken::UnplugToken(env.directory(), c.out);
        softtoken::PlugToken(env.directory(), c.in, 0);
        ASSERT_TRUE(WaitForPasses("C_WaitForSlotEvent", 2));
        // On a loaded machine a pass may fall between the two steps and see the empty slot first.
        const std::string seen = TakeSequence();
        EXPECT_TRUE(seen == "GP" || seen == "GGP") << seen;
    }
    watcher.Stop();
    CloseMiddleware(context);
}

// Without slot events, another serial number in the polled slot is a removal too.
TEST_F(WatcherTest, PollingTakesAnotherSerialNumberForARemoval) {
    env.wrap().fail("C_WaitForSlotEvent", 1, CKR_FUNCTION_NOT_SUPPORTED, kFaultWrapRepeat);
    softtoken::NewTokenSettings otherSettings = DemoTokenSettings();
    otherSettings.serial = "99990001";
    otherSettings.plug = false;
    const std::string other = env.createToken(otherSettings);
    const std::string id = env.createToken(DemoTokenSettings());
    TokenWatcher watcher(context, Counting(), 150ms);
    watcher.Start();
    ASSERT_TRUE(WaitForPasses("C_GetTokenInfo", 2));
    EXPECT_EQ(gone, 0);

    TakeSequence();
    softtoken::UnplugToken(env.directory(), id);
    softtoken::PlugToken(env.directory(), other, 0);
    ASSERT_TRUE(WaitForPasses("C_GetTokenInfo", 2));
    const std::string seen = TakeSequence();
    // Each pass reports the readable token; the change shows as one removal before the new token.
    ASSERT_NE(seen.find('G'), std::string::npos) << seen;
    EXPECT_EQ(gone, 1) << seen;
    EXPECT_EQ(seen.back(), 'P') << seen;

    // The new token, unchanged, is no removal on the passes after.
    ASSERT_TRUE(WaitForPasses("C_GetTokenInfo", 2));
    EXPECT_EQ(gone, 1);
    watcher.Stop();
    CloseMiddleware(context);
}
