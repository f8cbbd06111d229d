// No PIN stays behind in memory the token layer allocated.
//
// This program replaces the global operator new and delete. While a test runs one operation, every
// block freed on the test's thread is searched for the PINs in play; a block that still holds one
// was freed without being wiped. The middleware's own frees are left out (the fault wrapper's hooks
// mark the time spent inside it): what the middleware does with a PIN is its own business. Blocks
// the layer keeps alive instead would be leaks, which the leak checker reports.
#include "secure_buffer.h"
#include "token_fixture.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <new>

namespace {

thread_local bool t_scanning = false;
thread_local int t_inMiddleware = 0;
constexpr int kMaxNeedles = 4;
std::string_view g_needles[kMaxNeedles];
int g_hits = 0;

void Scan(void* block) {
    if (block == nullptr || !t_scanning || t_inMiddleware != 0) {
        return;
    }
    const std::size_t size = malloc_usable_size(block);
    for (const std::string_view needle : g_needles) {
        if (!needle.empty() && memmem(block, size, needle.data(), needle.size()) != nullptr) {
            ++g_hits;
        }
    }
}

void* Allocate(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

void Free(void* block) noexcept {
    Scan(block);
    std::free(block);
}

} // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept {
    Free(block);
}
void operator delete[](void* block) noexcept {
    Free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    Free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    Free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    Free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    Free(block);
}

namespace {

using namespace tokentest;

// Longer than any short-string buffer, so a stray std::string copy would live on the heap.
constexpr char kUser[] = "User-PIN-7d1Qx-4wZ";
constexpr char kSo[] = "SO-PIN-9kM2v-Rt8e!";
constexpr char kNew[] = "New-PIN-3hJ5n-Ly6u";

void EnterMiddleware(const char*) {
    ++t_inMiddleware;
}
void LeaveMiddleware(const char*) {
    --t_inMiddleware;
}

class PinWipeTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        softtoken::TokenSpec spec = DefaultSpec();
        spec.userPin = kUser;
        spec.soPin = kSo;
        spec.maxPinLen = 32;
        env.createToken(spec);
        Open(context);
        wrap.setHooks(&EnterMiddleware, &LeaveMiddleware);
        g_needles[0] = kUser;
        g_needles[1] = kSo;
        g_needles[2] = kNew;
    }

    void TearDown() override {
        wrap.setHooks(nullptr, nullptr);
        for (auto& needle : g_needles) {
            needle = {};
        }
    }

    // Runs one operation with the scan on and gives the number of unwiped PIN blocks it freed.
    template <class F> int Hits(F&& operation) {
        g_hits = 0;
        t_scanning = true;
        operation();
        t_scanning = false;
        return g_hits;
    }

    TokenContext context;
};

TEST_F(PinWipeTest, ScanFindsAnUnwipedCopy) {
    EXPECT_EQ(Hits([] { std::string copy(kUser); }), 1) << "the detector itself must work";
    EXPECT_EQ(Hits([] { SecureBytes copy{std::string_view(kUser)}; }), 0);
}

TEST_F(PinWipeTest, OperationsLeaveNoPinInFreedMemory) {
    const std::u16string user = U16(kUser);
    const std::u16string so = U16(kSo);
    const std::u16string fresh = U16(kNew);
    std::uint8_t a = 0, b = 0, c = 0, d = 0;
    // In this order, each step leaving the token as the next one needs it.
    const struct {
        const char* what;
        std::function<TokenStatus()> run;
        TokenStatus status;
    } steps[] = {
        {"LoginUser", [&] { return LoginUser(context, user); }, kStatusOk},
        {"LoginUser, wrong PIN", [&] { return LoginUser(context, u"wrong-pin-000"); }, 0xA0},
        {"ChangeUserPin", [&] { return ChangeUserPin(context, user, fresh); }, kStatusOk},
        {"ChangeUserPin back", [&] { return ChangeUserPin(context, fresh, user); }, kStatusOk},
        {"ChangeSoPin", [&] { return ChangeSoPin(context, so, fresh); }, kStatusOk},
        {"ChangeSoPin, logged in already", [&] { return ChangeSoPin(context, fresh, so); }, kStatusOk},
        {"UnblockUserPin", [&] { return UnblockUserPin(context, so, user); }, kStatusOk},
        {"GetPinCounters", [&] { return GetPinCounters(context, a, b, c, d); }, kStatusOk},
        {"LoginUser, refused text", [&] { return LoginUser(context, user + u"\u0100"); },
         kStatusUnencodableText},
        {"InitializeToken", [&] { return InitializeToken(context, u"Wiped", so, user, 0, 0, 8, 8); },
         kStatusOk},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        TokenStatus status = 0;
        EXPECT_EQ(Hits([&] { status = step.run(); }), 0) << "freed blocks still holding a PIN";
        EXPECT_EQ(status, step.status);
    }
}

} // namespace
