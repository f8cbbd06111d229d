// Binding to the middleware and opening sessions, against the software token behind the fault
// wrapper.
#include "tests/token/token_fixture.h"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

namespace {

using namespace tokentest;
using Names = std::vector<std::string>;

class SessionTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        env.createToken(DefaultTokenSettings());
    }
};

TEST_F(SessionTest, OpensReadWriteSessionOnTheTokenSlot) {
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);

    EXPECT_EQ(Log(), (Names{"C_GetFunctionList", "E_GetAuxFunctionList", "C_Initialize", "C_GetSlotList",
                            "C_GetSlotList", "C_OpenSession"}));
    EXPECT_EQ(wrap.lastCall("C_Initialize")->pointers[0], nullptr);
    const auto slotQueries = wrap.records("C_GetSlotList");
    ASSERT_EQ(slotQueries.size(), 2u);
    EXPECT_EQ(slotQueries[0].value, CK_TRUE);
    EXPECT_EQ(slotQueries[0].pointers[0], nullptr) << "the first query only counts";
    EXPECT_EQ(slotQueries[1].value, CK_TRUE);
    EXPECT_NE(slotQueries[1].pointers[0], nullptr);
    EXPECT_EQ(slotQueries[1].countIn, slotQueries[0].countOut);

    const auto open = wrap.lastCall("C_OpenSession");
    ASSERT_EQ(context.slotList, TokenSlots());
    EXPECT_EQ(open->slot, context.slotList.front());
    EXPECT_EQ(open->value, CKF_RW_SESSION | CKF_SERIAL_SESSION);
    EXPECT_EQ(open->pointers[0], &context.applicationData);
    EXPECT_EQ(open->pointers[1], nullptr);
    EXPECT_EQ(open->session, context.session);
    EXPECT_NE(context.session, 0u);

    CK_SESSION_INFO info{};
    ASSERT_EQ(context.functionList->C_GetSessionInfo(context.session, &info), CKR_OK);
    EXPECT_EQ(info.slotID, context.slotList.front());
    EXPECT_NE(info.flags & CKF_RW_SESSION, 0u);
}

TEST_F(SessionTest, SecondContextFindsTheMiddlewareInitialisedAndAcceptsIt) {
    TokenContext first;
    ASSERT_EQ(OpenTokenSession(first), kSessionOpen);
    TokenContext second;
    ASSERT_TRUE(LoadMiddleware(second));
    EXPECT_EQ(wrap.lastCall("C_Initialize")->result, CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(OpenTokenSession(second), kSessionOpen);
}

TEST_F(SessionTest, OpeningOneContextTwiceLeavesBothSessionsOpen) {
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    const CK_SESSION_HANDLE first = context.session;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    EXPECT_NE(context.session, first);

    CK_SESSION_INFO info{};
    EXPECT_EQ(context.functionList->C_GetSessionInfo(first, &info), CKR_OK) << "the old session stays open";
    EXPECT_EQ(context.functionList->C_GetSessionInfo(context.session, &info), CKR_OK);
    EXPECT_EQ(wrap.calls("C_CloseSession"), 0u);
}

// Each case makes one step of the opening go wrong and names the code it must give.
struct OpenCase {
    const char* what;
    std::function<void(testsupport::FaultWrap&)> arrange;
    std::uint8_t code;
    const char* lastEntry; // the last entry the layer may call
};

TEST_F(SessionTest, EachFailingStepGivesItsCode) {
    const OpenCase cases[] = {
        {"C_GetFunctionList fails", [](auto& w) { w.fail("C_GetFunctionList", 1, CKR_HOST_MEMORY); },
         kSessionLoadFailed, "C_GetFunctionList"},
        {"E_GetAuxFunctionList fails", [](auto& w) { w.fail("E_GetAuxFunctionList", 1, CKR_GENERAL_ERROR); },
         kSessionLoadFailed, "E_GetAuxFunctionList"},
        {"C_Initialize refuses", [](auto& w) { w.fail("C_Initialize", 1, CKR_GENERAL_ERROR); },
         kSessionLoadFailed, "C_Initialize"},
        {"C_Initialize says already initialised",
         [](auto& w) { w.fail("C_Initialize", 1, CKR_CRYPTOKI_ALREADY_INITIALIZED, kFaultWrapForward); },
         kSessionOpen, "C_OpenSession"},
        {"first slot query fails", [](auto& w) { w.fail("C_GetSlotList", 1, CKR_DEVICE_ERROR); },
         kSessionLoadFailed, "C_GetSlotList"},
        {"no slot holds a token", [](auto& w) { w.reportSlotCount(1, 0); }, kSessionNoToken, "C_GetSlotList"},
        {"count too large for 32-bit bytes", [](auto& w) { w.reportSlotCount(1, 0x20000000); },
         kSessionNoMemory, "C_GetSlotList"},
        {"absurd count", [](auto& w) { w.reportSlotCount(1, CK_ULONG(1) << 40); }, kSessionNoMemory,
         "C_GetSlotList"},
        {"second slot query fails", [](auto& w) { w.fail("C_GetSlotList", 2, CKR_BUFFER_TOO_SMALL); },
         kSessionSlotListFailed, "C_GetSlotList"},
        {"token gone before the second query", [](auto& w) { w.reportSlotCount(2, 0); }, kSessionTokenGone,
         "C_GetSlotList"},
        {"C_OpenSession fails", [](auto& w) { w.fail("C_OpenSession", 1, CKR_SESSION_COUNT); },
         kSessionOpenFailed, "C_OpenSession"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wrap.reset();
        c.arrange(wrap);
        TokenContext context;
        EXPECT_EQ(OpenTokenSession(context), c.code);
        ASSERT_FALSE(Log().empty());
        EXPECT_EQ(Log().back(), c.lastEntry);
        if (c.code != kSessionOpen) {
            EXPECT_TRUE(context.slotList.empty());
        }
        CloseMiddleware(context);
    }
}

TEST_F(SessionTest, FailedOpenLeavesTheContextUsable) {
    TokenContext context;
    wrap.fail("C_OpenSession", 1, CKR_SESSION_COUNT);
    ASSERT_EQ(OpenTokenSession(context), kSessionOpenFailed);
    EXPECT_TRUE(context.slotList.empty());
    EXPECT_EQ(OpenTokenSession(context), kSessionOpen);
    EXPECT_EQ(context.slotList.size(), 1u);
}

TEST_F(SessionTest, CloseMiddlewareClosesTheSessionFinalisesAndUnbinds) {
    TokenContext context;
    Open(context);
    const CK_SESSION_HANDLE session = context.session;
    CloseMiddleware(context);

    EXPECT_EQ(Log(), (Names{"C_CloseSession", "C_Finalize"}));
    EXPECT_EQ(wrap.lastCall("C_CloseSession")->session, session);
    EXPECT_EQ(wrap.lastCall("C_Finalize")->pointers[0], nullptr);
    EXPECT_EQ(context.module, nullptr);
    EXPECT_EQ(context.session, 0u);
    EXPECT_TRUE(context.slotList.empty());

    wrap.clearLog();
    CloseMiddleware(context);
    EXPECT_TRUE(Log().empty()) << "a closed context has nothing to close";
}

TEST_F(SessionTest, DestroyingAContextReleasesNothingInTheMiddleware) {
    CK_SESSION_HANDLE session = 0;
    {
        TokenContext context;
        Open(context);
        session = context.session;
    }
    EXPECT_TRUE(Log().empty());
    CK_SESSION_INFO info{};
    EXPECT_EQ(env.functions()->C_GetSessionInfo(session, &info), CKR_OK) << "session and library live on";
}

TEST_F(SessionTest, MiddlewareIsFoundByNameThroughTheLibrarySearchPath) {
    const std::string folder = std::filesystem::path(testsupport::FaultWrapPath()).parent_path().string();
    const char* searchPath = std::getenv("LD_LIBRARY_PATH");
    if (searchPath == nullptr || std::string(searchPath).find(folder) == std::string::npos) {
        GTEST_SKIP() << "run with LD_LIBRARY_PATH=" << folder << " (ctest does)";
    }
    testsupport::SoftTokenEnvironment::UseMiddleware(
        std::filesystem::path(testsupport::FaultWrapPath()).filename().string());
    TokenContext context;
    EXPECT_EQ(OpenTokenSession(context), kSessionOpen);
}

TEST(NoToken, OpenGivesTwoAndAllocatesNoSlotList) {
    testsupport::SoftTokenEnvironment env;
    TokenContext context;
    EXPECT_EQ(OpenTokenSession(context), kSessionNoToken);
    EXPECT_TRUE(context.slotList.empty());
    EXPECT_EQ(context.slotList.capacity(), 0u);
    EXPECT_EQ(env.wrap().calls("C_GetSlotList"), 1u);
    EXPECT_EQ(env.wrap().calls("C_OpenSession"), 0u);
}

TEST(TwoTokens, SessionGoesToTheFirstListedSlotOnly) {
    testsupport::SoftTokenEnvironment env;
    softtoken::NewTokenSettings second = DefaultTokenSettings("Second token");
    second.slot = 2;
    env.createToken(second);
    softtoken::NewTokenSettings first = DefaultTokenSettings("First token");
    first.slot = 0;
    env.createToken(first);

    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    ASSERT_EQ(context.slotList.size(), 2u);
    CK_SESSION_INFO session{};
    ASSERT_EQ(context.functionList->C_GetSessionInfo(context.session, &session), CKR_OK);
    EXPECT_EQ(session.slotID, context.slotList.front());
    CK_TOKEN_INFO info{};
    ASSERT_TRUE(GetFirstTokenInfo(context, info));
    EXPECT_EQ(Trimmed(info.label), "First token");
}

// Libraries that cannot stand in for the middleware. Loading fails cleanly and CloseMiddleware
// afterwards puts the context back to empty.
TEST(RefusedMiddleware, LibrariesWithoutBothTablesAreRefused) {
    testsupport::SoftTokenEnvironment env;
    env.createToken(DefaultTokenSettings());
    struct Case {
        std::string library;
        bool loads; // dlopen itself succeeds
    };
    std::vector<Case> cases = {
        {"libixa_no_such_middleware.so", false},
        {"/nonexistent/libixa_ace_csp11.so", false},
        {"libm.so.6", true},                       // no C_GetFunctionList
        {testsupport::FaultWrapNoAuxPath(), true}, // PKCS#11 module without the vendor table
    };
    const char* softhsm = "/usr/lib/softhsm/libsofthsm2.so";
    if (std::filesystem::exists(softhsm)) {
        cases.push_back({softhsm, true});
    }
    testsupport::FaultWrap& noAux = testsupport::FaultWrap::At(testsupport::FaultWrapNoAuxPath());
    noAux.setTarget(testsupport::SoftTokenPath());
    noAux.reset();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        testsupport::SoftTokenEnvironment::UseMiddleware(c.library);
        TokenContext context;
        EXPECT_FALSE(LoadMiddleware(context));
        EXPECT_EQ(context.module != nullptr, c.loads);
        EXPECT_EQ(context.auxFunctionList, nullptr);
        EXPECT_EQ(OpenTokenSession(context), kSessionLoadFailed);
        CloseMiddleware(context);
        EXPECT_EQ(context.module, nullptr);
        EXPECT_EQ(context.functionList, nullptr);
    }
    // The vendor table is looked for before the library is initialised.
    EXPECT_EQ(noAux.calls("C_GetFunctionList"), 2u);
    EXPECT_EQ(noAux.calls("C_Initialize"), 0u);
}

TEST(RefusedMiddleware, AuxExportAnsweringOkWithoutATableIsRefused) {
    testsupport::SoftTokenEnvironment env;
    env.wrap().fail("E_GetAuxFunctionList", 1, CKR_OK); // answers OK but hands out no table
    TokenContext context;
    EXPECT_FALSE(LoadMiddleware(context));
    EXPECT_EQ(env.wrap().calls("C_Initialize"), 0u);
    CloseMiddleware(context);
}

// Every context holds one reference on the library: reloading a context swaps its reference, and
// the library goes only when the last context closes.
TEST(LibraryReferences, LibraryStaysLoadedWhileAnyContextHoldsIt) {
    testsupport::SoftTokenEnvironment env;
    // A copy under a path of its own, so nothing else in this process holds it.
    const std::string copy = env.directory() + "/libixa_middleware_copy.so";
    std::filesystem::copy_file(testsupport::FaultWrapNoAuxPath(), copy);
    testsupport::SoftTokenEnvironment::UseMiddleware(copy);
    auto loaded = [&] {
        void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle != nullptr) {
            dlclose(handle);
        }
        return handle != nullptr;
    };

    TokenContext a;
    TokenContext b;
    ASSERT_FALSE(loaded());
    LoadMiddleware(a); // refused for want of the vendor table, but bound
    LoadMiddleware(a);
    LoadMiddleware(a);
    LoadMiddleware(b);
    EXPECT_TRUE(loaded());
    CloseMiddleware(a);
    EXPECT_TRUE(loaded()) << "b still holds the library";
    CloseMiddleware(b);
    EXPECT_FALSE(loaded()) << "a's reloads must have given back their earlier references";
}

TEST(LibraryReferences, MovedContextHandsItsReferenceOver) {
    testsupport::SoftTokenEnvironment env;
    env.createToken(DefaultTokenSettings());
    TokenContext source;
    ASSERT_EQ(OpenTokenSession(source), kSessionOpen);
    const CK_SESSION_HANDLE session = source.session;
    TokenContext target(std::move(source));
    EXPECT_EQ(source.module, nullptr);
    EXPECT_TRUE(source.slotList.empty());
    EXPECT_EQ(target.session, session);
    env.wrap().clearLog();
    CloseMiddleware(source);
    EXPECT_TRUE(env.wrap().callLog().empty());
    CloseMiddleware(target);
    EXPECT_EQ(env.wrap().callLog(), (Names{"C_CloseSession", "C_Finalize"}));
}

} // namespace

// A program that serves several tokens names one slot; the window never does.
class ChosenSlotTest : public TokenTest {
protected:
    ChosenSlotTest() : TokenTest(4) {}
    void SetUp() override {
        TokenTest::SetUp();
        softtoken::NewTokenSettings first = DefaultTokenSettings("First");
        first.slot = 1;
        env.createToken(first);
        softtoken::NewTokenSettings second = DefaultTokenSettings("Second");
        second.slot = 3;
        env.createToken(second);
    }
    void TearDown() override { ChooseTokenSlot(std::nullopt); }
};

TEST_F(ChosenSlotTest, SessionsAndCountersGoToTheChosenSlot) {
    ChooseTokenSlot(3);
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    EXPECT_EQ(context.slotList, (std::vector<CK_SLOT_ID>{3, 1}));
    EXPECT_EQ(wrap.lastCall("C_OpenSession")->slot, 3u);

    ASSERT_EQ(TryLogin(CKU_SO, "wrong"), CKR_PIN_INCORRECT); // costs the chosen token a try
    std::uint8_t soMax = 0, soLeft = 0, userMax = 0, userLeft = 0;
    ASSERT_EQ(GetPinCounters(context, soMax, soLeft, userMax, userLeft), kStatusOk);
    EXPECT_EQ(wrap.lastCall("E_GetPinCounters")->slot, 3u);
    EXPECT_EQ(soLeft, 4);

    ChooseTokenSlot(2); // a slot without a token
    TokenContext empty;
    EXPECT_EQ(OpenTokenSession(empty), kSessionNoToken);
    EXPECT_TRUE(empty.slotList.empty());
    EXPECT_EQ(GetPinCounters(context, soMax, soLeft, userMax, userLeft), kCountersNoToken);

    ChooseTokenSlot(std::nullopt);
    TokenContext first;
    ASSERT_EQ(OpenTokenSession(first), kSessionOpen);
    EXPECT_EQ(first.slotList.front(), 1u);
}

// A login bound to one token: token A in slot 0, token B made unplugged, to be swapped in.
class BoundTokenTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        softtoken::NewTokenSettings a = DefaultTokenSettings("Token A");
        a.serial = "AAAA0001";
        a.slot = 0;
        idA = env.createToken(a);
        softtoken::NewTokenSettings b = DefaultTokenSettings("Token B");
        b.serial = "BBBB0002";
        b.plug = false;
        idB = env.createToken(b);
    }
    void TearDown() override {
        BindToken(std::nullopt);
        ChooseTokenSlot(std::nullopt);
    }
    void Swap() {
        softtoken::UnplugToken(env.directory(), idA);
        softtoken::PlugToken(env.directory(), idB, 0);
    }
    void Replug() {
        softtoken::UnplugToken(env.directory(), idA);
        softtoken::PlugToken(env.directory(), idA, 0);
    }

    std::string idA;
    std::string idB;
};

TEST_F(BoundTokenTest, SessionsOpenOnlyOnTheBoundTokenInItsSlot) {
    BindToken(TokenIdentity{0, "AAAA0001"});
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    EXPECT_EQ(context.firstSlot(), 0u);
    EXPECT_EQ(CheckBoundToken(context), kSessionOpen);

    // The bound token wins over a chosen slot, which holds nothing here.
    ChooseTokenSlot(2);
    TokenContext chosen;
    EXPECT_EQ(OpenTokenSession(chosen), kSessionOpen);
    ChooseTokenSlot(std::nullopt);

    Swap();
    EXPECT_EQ(CheckBoundToken(context), kSessionTokenChanged);
    wrap.clearLog();
    TokenContext after;
    EXPECT_EQ(OpenTokenSession(after), kSessionTokenChanged);
    EXPECT_TRUE(after.slotList.empty());
    EXPECT_EQ(after.session, 0u);
    // The session opened before the serial was read is closed again, not left on token B.
    ASSERT_EQ(wrap.calls("C_OpenSession"), 1u);
    EXPECT_EQ(wrap.calls("C_CloseSession"), 1u);

    softtoken::UnplugToken(env.directory(), idB);
    EXPECT_EQ(OpenTokenSession(after), kSessionTokenChanged) << "the bound slot is empty";

    // The same token in another slot is not where the login was made.
    softtoken::PlugToken(env.directory(), idA, 1);
    EXPECT_EQ(OpenTokenSession(after), kSessionTokenChanged);

    BindToken(std::nullopt);
    EXPECT_EQ(OpenTokenSession(after), kSessionOpen);
    EXPECT_EQ(after.firstSlot(), 1u);
}

// A session held from before: whatever happened to its token since, only an unchanged token passes.
TEST_F(BoundTokenTest, CheckRefusesASessionItsTokenNoLongerHolds) {
    const struct {
        const char* name;
        std::function<void()> change;
        bool bound;
        std::uint8_t expected;
    } cases[] = {
        {"unchanged", [] {}, true, kSessionOpen},
        {"unchanged, nothing bound", [] {}, false, kSessionOpen},
        {"plugged in again", [this] { Replug(); }, true, kSessionTokenChanged},
        {"plugged in again, nothing bound", [this] { Replug(); }, false, kSessionTokenChanged},
        {"swapped", [this] { Swap(); }, true, kSessionTokenChanged},
        {"pulled out", [this] { softtoken::UnplugToken(env.directory(), idA); }, true, kSessionTokenChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BindToken(std::nullopt);
        for (const softtoken::TokenSummary& token : softtoken::ListTokens(env.directory())) {
            if (token.plugged) {
                softtoken::UnplugToken(env.directory(), token.id);
            }
        }
        softtoken::PlugToken(env.directory(), idA, 0);
        if (c.bound) {
            BindToken(TokenIdentity{0, "AAAA0001"});
        }
        TokenContext context;
        ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
        c.change();
        EXPECT_EQ(CheckBoundToken(context), c.expected);
    }
    TokenContext none;
    EXPECT_EQ(CheckBoundToken(none), kSessionLoadFailed);
}

// Worker threads open sessions while the user-interface thread binds and unbinds; built with
// ThreadSanitizer, an unguarded binding fails the run.
TEST_F(BoundTokenTest, BindingWhileAnotherThreadOpensSessions) {
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop) {
            TokenContext context;
            const std::uint8_t opened = OpenTokenSession(context);
            EXPECT_TRUE(opened == kSessionOpen || opened == kSessionTokenChanged) << int(opened);
            if (opened == kSessionOpen) {
                context.functionList->C_CloseSession(context.session);
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        BindToken(i % 2 == 0 ? std::optional<TokenIdentity>(TokenIdentity{0, "AAAA0001"})
                             : std::optional<TokenIdentity>(TokenIdentity{0, "BBBB0002"}));
        std::this_thread::yield();
    }
    stop = true;
    worker.join();
}
