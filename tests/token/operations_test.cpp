// The PIN, label and initialisation operations: their main paths checked back on the software
// token, and their status tables driven through the fault wrapper.
#include "tests/token/token_fixture.h"

#include <functional>

namespace {

using namespace tokentest;
using Names = std::vector<std::string>;

const std::u16string kUser = U16(kUserPin);
const std::u16string kSo = U16(kSoPin);

class OperationsTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        env.createToken(DefaultTokenSettings());
        Open(context);
    }

    TokenContext context;
};

// --- LoginUser, Logout ---------------------------------------------------------------------------

TEST_F(OperationsTest, LoginUserLogsOutFirstThenLogsInAsUser) {
    EXPECT_EQ(LoginUser(context, kUser), kStatusOk);
    EXPECT_EQ(Log(), (Names{"C_Logout", "C_Login"}));
    const auto login = wrap.lastCall("C_Login");
    EXPECT_EQ(login->session, context.session);
    EXPECT_EQ(login->value, CKU_USER);
    EXPECT_EQ(Bytes(login->text[0]), kUserPin);
    EXPECT_EQ(login->text[0].terminated, 1);

    CK_SESSION_INFO info{};
    ASSERT_EQ(context.functionList->C_GetSessionInfo(context.session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
}

TEST_F(OperationsTest, LoginUserWhileLoggedInStartsOver) {
    ASSERT_EQ(LoginUser(context, kUser), kStatusOk);
    EXPECT_EQ(LoginUser(context, kUser), kStatusOk);
    EXPECT_EQ(wrap.lastCall("C_Login")->result, CKR_OK) << "the leading C_Logout ended the first login";
    EXPECT_EQ(LoginUser(context, u"999999"), 0xA0) << "and a wrong PIN is then really checked";
}

TEST_F(OperationsTest, LoginUserStatusFollowsTheLoginAnswer) {
    const struct {
        CK_RV rv;
        TokenStatus status;
    } cases[] = {
        {CKR_PIN_INCORRECT, 0xA0},
        {CKR_PIN_LOCKED, 0xA4},
        {CKR_PIN_LEN_RANGE, 0xA2},
        {CKR_USER_ALREADY_LOGGED_IN, kStatusOk},
        {CKR_USER_PIN_NOT_INITIALIZED, 0x02}, // 0x102, cut to its low byte
        {CKR_FUNCTION_REJECTED, kStatusOtherFailure},
        {CKR_VENDOR_DEFINED, kStatusOtherFailure},
        {CKR_VENDOR_DEFINED | 0xFF, kStatusOtherFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "C_Login answers 0x" << c.rv);
        wrap.fail("C_Login", 1, c.rv);
        EXPECT_EQ(LoginUser(context, kUser), c.status);
    }
}

TEST_F(OperationsTest, LoginUserIgnoresAFailingLogout) {
    wrap.fail("C_Logout", 1, CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(LoginUser(context, kUser), kStatusOk);
}

TEST_F(OperationsTest, WrongUserPinCostsATryAndIsReportedAsIncorrect) {
    EXPECT_EQ(LoginUser(context, u"000000"), 0xA0);
    std::uint8_t soMax = 0, soLeft = 0, userMax = 0, userLeft = 0;
    ASSERT_EQ(GetPinCounters(context, soMax, soLeft, userMax, userLeft), kStatusOk);
    EXPECT_EQ(userLeft, 2);
}

TEST_F(OperationsTest, EmptyPinGoesAsOneZeroByteWithLengthZero) {
    LoginUser(context, u"");
    const auto login = wrap.lastCall("C_Login");
    EXPECT_EQ(login->text[0].present, 1);
    EXPECT_EQ(login->text[0].length, 0u);
    EXPECT_EQ(login->text[0].terminated, 1);
}

TEST_F(OperationsTest, LogoutEndsTheLoginOnlyWhenThereIsASession) {
    ASSERT_EQ(LoginUser(context, kUser), kStatusOk);
    wrap.clearLog();
    EXPECT_TRUE(Logout(context));
    EXPECT_EQ(Log(), (Names{"C_Logout"}));
    EXPECT_EQ(wrap.lastCall("C_Logout")->session, context.session);
    CK_SESSION_INFO info{};
    ASSERT_EQ(context.functionList->C_GetSessionInfo(context.session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);

    wrap.fail("C_Logout", 1, CKR_USER_NOT_LOGGED_IN);
    EXPECT_TRUE(Logout(context)) << "the answer of C_Logout does not matter";

    wrap.clearLog();
    TokenContext unopened;
    EXPECT_FALSE(Logout(unopened));
    EXPECT_TRUE(Log().empty());
}

// --- ChangeUserPin ---------------------------------------------------------------------------------

TEST_F(OperationsTest, ChangeUserPinSetsTheNewPin) {
    EXPECT_EQ(ChangeUserPin(context, kUser, u"135791"), kStatusOk);
    EXPECT_EQ(Log(), (Names{"C_SetPIN"})) << "no login, no logout";
    const auto set = wrap.lastCall("C_SetPIN");
    EXPECT_EQ(Bytes(set->text[0]), kUserPin);
    EXPECT_EQ(Bytes(set->text[1]), "135791");
    EXPECT_EQ(set->text[0].terminated, 1);
    EXPECT_EQ(set->text[1].terminated, 1);

    EXPECT_EQ(TryLogin(CKU_USER, "135791"), CKR_OK);
    EXPECT_EQ(TryLogin(CKU_USER, kUserPin), CKR_PIN_INCORRECT);
}

TEST_F(OperationsTest, ChangeUserPinPassesTheTokenRefusalOn) {
    EXPECT_EQ(ChangeUserPin(context, u"000000", u"135791"), 0xA0);
    EXPECT_EQ(ChangeUserPin(context, kUser, u"12"), 0xA2) << "shorter than the token's minimum";
    EXPECT_EQ(TryLogin(CKU_USER, kUserPin), CKR_OK);
}

TEST_F(OperationsTest, ChangeUserPinStatusFollowsSetPin) {
    const struct {
        CK_RV rv;
        TokenStatus status;
    } cases[] = {
        {CKR_PIN_INCORRECT, 0xA0},
        {CKR_PIN_LEN_RANGE, 0xA2},
        {CKR_PIN_LOCKED, 0xA4},
        {CKR_PIN_INVALID, 0xA1},
        {CKR_SESSION_READ_ONLY, 0xB5},
        {CKR_FUNCTION_REJECTED, kStatusOtherFailure},
        {CKR_USER_ALREADY_LOGGED_IN, kStatusOtherFailure}, // 0x100 is no success for C_SetPIN
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "C_SetPIN answers 0x" << c.rv);
        wrap.fail("C_SetPIN", 1, c.rv);
        EXPECT_EQ(ChangeUserPin(context, kUser, u"135791"), c.status);
    }
}

// The standard's C_SetPIN acts on the PIN of whoever is logged in: after an SO login (which the SO
// operations leave in force) "change the user PIN" changes the SO PIN.
TEST_F(OperationsTest, ChangeUserPinAfterAnSoLoginChangesTheSoPin) {
    ASSERT_EQ(UnblockUserPin(context, kSo, u"111111"), kStatusOk);
    EXPECT_EQ(ChangeUserPin(context, kSo, u"So-Pin#1357"), kStatusOk);
    EXPECT_EQ(TryLogin(CKU_SO, "So-Pin#1357"), CKR_OK);
    EXPECT_EQ(TryLogin(CKU_USER, "111111"), CKR_OK) << "the user PIN is untouched";
}

// --- ChangeSoPin -----------------------------------------------------------------------------------

TEST_F(OperationsTest, ChangeSoPinLogsInAsSoAndSetsTheNewPin) {
    EXPECT_EQ(ChangeSoPin(context, kSo, u"So-Pin#9753"), kStatusOk);
    EXPECT_EQ(Log(), (Names{"C_Login", "C_SetPIN"}));
    EXPECT_EQ(wrap.lastCall("C_Login")->value, CKU_SO);
    EXPECT_EQ(Bytes(wrap.lastCall("C_Login")->text[0]), kSoPin);
    EXPECT_EQ(Bytes(wrap.lastCall("C_SetPIN")->text[0]), kSoPin);
    EXPECT_EQ(Bytes(wrap.lastCall("C_SetPIN")->text[1]), "So-Pin#9753");

    CK_SESSION_INFO info{};
    ASSERT_EQ(context.functionList->C_GetSessionInfo(context.session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_SO_FUNCTIONS) << "the SO stays logged in";

    EXPECT_EQ(TryLogin(CKU_SO, "So-Pin#9753"), CKR_OK);
    EXPECT_EQ(TryLogin(CKU_SO, kSoPin), CKR_PIN_INCORRECT);
}

TEST_F(OperationsTest, ChangeSoPinWithWrongPinWhileSoLoggedInGivesOne) {
    ASSERT_EQ(ChangeSoPin(context, kSo, kSo), kStatusOk);
    wrap.clearLog();
    EXPECT_EQ(ChangeSoPin(context, u"Wrong-Pin#1", u"So-Pin#9753"), kChangeSoPinReloginFailed);
    EXPECT_EQ(Log(), (Names{"C_Login", "C_Logout", "C_Login"}));
    EXPECT_EQ(TryLogin(CKU_SO, kSoPin), CKR_OK);
}

TEST_F(OperationsTest, ChangeSoPinStatusTable) {
    struct Case {
        const char* what;
        std::function<void(testsupport::FaultWrap&)> arrange;
        TokenStatus status;
        Names calls;
    };
    const Case cases[] = {
        {"SO login refused",
         [](auto& w) { w.fail("C_Login", 1, CKR_PIN_INCORRECT); },
         kChangeSoPinLoginRefused,
         {"C_Login"}},
        {"SO login refused with a low byte of 0",
         [](auto& w) { w.fail("C_Login", 1, CKR_FUNCTION_REJECTED); },
         kChangeSoPinLoginRefused,
         {"C_Login"}},
        {"already logged in, second login succeeds",
         [](auto& w) { w.fail("C_Login", 1, CKR_USER_ALREADY_LOGGED_IN); },
         kStatusOk,
         {"C_Login", "C_Logout", "C_Login", "C_SetPIN"}},
        {"already logged in, second login fails",
         [](auto& w) { w.fail("C_Login", 1, CKR_USER_ALREADY_LOGGED_IN, kFaultWrapRepeat); },
         kChangeSoPinReloginFailed,
         {"C_Login", "C_Logout", "C_Login"}},
        {"C_SetPIN refuses the length",
         [](auto& w) { w.fail("C_SetPIN", 1, CKR_PIN_LEN_RANGE); },
         0xA2,
         {"C_Login", "C_SetPIN"}},
        {"C_SetPIN fails with a low byte of 0",
         [](auto& w) { w.fail("C_SetPIN", 1, CKR_VENDOR_DEFINED); },
         kStatusOtherFailure,
         {"C_Login", "C_SetPIN"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Logout(context);
        wrap.reset();
        c.arrange(wrap);
        EXPECT_EQ(ChangeSoPin(context, kSo, kSo), c.status);
        EXPECT_EQ(Log(), c.calls);
    }
}

// --- UnblockUserPin --------------------------------------------------------------------------------

TEST_F(OperationsTest, UnblockUserPinUnlocksALockedPin) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(LoginUser(context, u"000000"), 0xA0);
    }
    ASSERT_EQ(LoginUser(context, kUser), 0xA4) << "locked";

    wrap.clearLog();
    EXPECT_EQ(UnblockUserPin(context, kSo, u"112233"), kStatusOk);
    EXPECT_EQ(Log(), (Names{"C_Login", "C_InitPIN"}));
    EXPECT_EQ(wrap.lastCall("C_Login")->value, CKU_SO);
    EXPECT_EQ(Bytes(wrap.lastCall("C_InitPIN")->text[0]), "112233");
    EXPECT_EQ(wrap.lastCall("C_InitPIN")->text[0].terminated, 1);

    std::uint8_t soMax = 0, soLeft = 0, userMax = 0, userLeft = 0;
    ASSERT_EQ(GetPinCounters(context, soMax, soLeft, userMax, userLeft), kStatusOk);
    EXPECT_EQ(userLeft, 3);
    Logout(context);
    EXPECT_EQ(TryLogin(CKU_USER, "112233"), CKR_OK);
}

TEST_F(OperationsTest, UnblockUserPinWhileSoLoggedInStillSetsThePin) {
    ASSERT_EQ(ChangeSoPin(context, kSo, kSo), kStatusOk);
    wrap.clearLog();
    EXPECT_EQ(UnblockUserPin(context, kSo, u"445566"), kStatusOk);
    EXPECT_EQ(wrap.lastCall("C_Login")->result, CKR_USER_ALREADY_LOGGED_IN);
    Logout(context);
    EXPECT_EQ(TryLogin(CKU_USER, "445566"), CKR_OK);
}

TEST_F(OperationsTest, UnblockUserPinStatusTable) {
    struct Case {
        const char* what;
        std::function<void(testsupport::FaultWrap&)> arrange;
        TokenStatus status;
        Names calls;
    };
    const Case cases[] = {
        {"SO login refused",
         [](auto& w) { w.fail("C_Login", 1, CKR_PIN_INCORRECT); },
         kUnblockLoginRefused,
         {"C_Login"}},
        {"SO PIN locked",
         [](auto& w) { w.fail("C_Login", 1, CKR_PIN_LOCKED); },
         kUnblockLoginRefused,
         {"C_Login"}},
        {"already logged in counts as success",
         [](auto& w) { w.fail("C_Login", 1, CKR_USER_ALREADY_LOGGED_IN, kFaultWrapForward); },
         kStatusOk,
         {"C_Login", "C_InitPIN"}},
        {"C_InitPIN refuses",
         [](auto& w) { w.fail("C_InitPIN", 1, CKR_PIN_LEN_RANGE); },
         kUnblockInitPinFailed,
         {"C_Login", "C_InitPIN"}},
        {"C_InitPIN fails with a low byte of 0",
         [](auto& w) { w.fail("C_InitPIN", 1, CKR_FUNCTION_REJECTED); },
         kUnblockInitPinFailed,
         {"C_Login", "C_InitPIN"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Logout(context);
        wrap.reset();
        c.arrange(wrap);
        EXPECT_EQ(UnblockUserPin(context, kSo, kUser), c.status);
        EXPECT_EQ(Log(), c.calls);
    }
}

// --- GetPinCounters --------------------------------------------------------------------------------

TEST_F(OperationsTest, GetPinCountersReadsLimitsAndTriesLeft) {
    ASSERT_EQ(LoginUser(context, u"000000"), 0xA0);
    ASSERT_EQ(ChangeSoPin(context, u"Wrong-Pin#1", kSo), kChangeSoPinLoginRefused);
    wrap.clearLog();

    std::uint8_t soMax = 0, soLeft = 0, userMax = 0, userLeft = 0;
    ASSERT_EQ(GetPinCounters(context, soMax, soLeft, userMax, userLeft), kStatusOk);
    EXPECT_EQ(soMax, 5);
    EXPECT_EQ(soLeft, 4);
    EXPECT_EQ(userMax, 3);
    EXPECT_EQ(userLeft, 2);

    // A list of its own, read as every slot list is read: the count, then the list.
    EXPECT_EQ(Log(), (Names{"C_GetSlotList", "C_GetSlotList", "E_GetPinCounters"}));
    const auto query = wrap.lastCall("C_GetSlotList");
    EXPECT_EQ(query->value, CK_TRUE);
    EXPECT_NE(query->pointers[0], context.slotList.data());
    EXPECT_EQ(wrap.lastCall("E_GetPinCounters")->slot, context.firstSlot());
}

TEST_F(OperationsTest, GetPinCountersStatusTableLeavesOutputsAloneOnFailure) {
    struct Case {
        const char* what;
        std::function<void(testsupport::FaultWrap&)> arrange;
        TokenStatus status;
    };
    const Case cases[] = {
        {"slot query fails", [](auto& w) { w.fail("C_GetSlotList", 1, CKR_BUFFER_TOO_SMALL); },
         kCountersSlotQueryFailed},
        {"no token", [](auto& w) { w.reportSlotCount(1, 0); }, kCountersNoToken},
        {"counter entry fails", [](auto& w) { w.fail("E_GetPinCounters", 1, CKR_DEVICE_ERROR); },
         kCountersEntryFailed},
        {"counter entry fails with a low byte of 0",
         [](auto& w) { w.fail("E_GetPinCounters", 1, CKR_VENDOR_DEFINED); }, kCountersEntryFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wrap.reset();
        c.arrange(wrap);
        std::uint8_t soMax = 0xEE, soLeft = 0xEE, userMax = 0xEE, userLeft = 0xEE;
        EXPECT_EQ(GetPinCounters(context, soMax, soLeft, userMax, userLeft), c.status);
        EXPECT_EQ(soMax, 0xEE);
        EXPECT_EQ(soLeft, 0xEE);
        EXPECT_EQ(userMax, 0xEE);
        EXPECT_EQ(userLeft, 0xEE);
    }
}

TEST(PinCounters, NoTokenGivesTwo) {
    testsupport::SoftTokenEnvironment env;
    TokenContext context;
    ASSERT_TRUE(LoadMiddleware(context));
    std::uint8_t soMax = 0, soLeft = 0, userMax = 0, userLeft = 0;
    EXPECT_EQ(GetPinCounters(context, soMax, soLeft, userMax, userLeft), kCountersNoToken);
}

TEST(PinCounters, AreReadWithMoreThanTenTokensPlugged) {
    testsupport::SoftTokenEnvironment env(12);
    for (int i = 0; i < 11; ++i) {
        env.createToken(DefaultTokenSettings("Token " + std::to_string(i)));
    }
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    std::uint8_t soMax = 0, soLeft = 0, userMax = 0, userLeft = 0;
    EXPECT_EQ(GetPinCounters(context, soMax, soLeft, userMax, userLeft), kStatusOk);
    EXPECT_EQ(userMax, 3);
}

// --- SetTokenLabel, GetFirstTokenInfo --------------------------------------------------------------

TEST_F(OperationsTest, SetTokenLabelWritesUtf8ThatTheTokenReportsBack) {
    const std::u16string label = u"Ch\u1eef k\u00fd s\u1ed1 01"; // "Chữ ký số 01"
    const std::string utf8 = "Ch\xe1\xbb\xaf k\xc3\xbd s\xe1\xbb\x91 01";
    EXPECT_EQ(SetTokenLabel(context, label), kStatusOk);
    EXPECT_EQ(Log(), (Names{"E_SetTokenLabel"}));
    const auto entry = wrap.lastCall("E_SetTokenLabel");
    EXPECT_EQ(entry->slot, context.firstSlot());
    EXPECT_EQ(entry->value, kSetLabelMode);
    EXPECT_EQ(entry->pointers[0], nullptr);
    EXPECT_EQ(entry->pointers[1], nullptr);
    EXPECT_EQ(Bytes(entry->text[0]), utf8);

    CK_TOKEN_INFO info{};
    ASSERT_TRUE(GetFirstTokenInfo(context, info));
    EXPECT_EQ(Trimmed(info.label), utf8);
}

TEST_F(OperationsTest, SetTokenLabelPassesALongLabelWholeAndTheTokenDecides) {
    const std::u16string label(40, u'L');
    const TokenStatus status = SetTokenLabel(context, label);
    const auto entry = wrap.lastCall("E_SetTokenLabel");
    EXPECT_EQ(entry->text[0].length, 40u);
    EXPECT_EQ(status, StatusFromRv(entry->result));
}

TEST_F(OperationsTest, SetTokenLabelStatusFollowsTheEntry) {
    const struct {
        CK_RV rv;
        TokenStatus status;
    } cases[] = {
        {CKR_TOKEN_WRITE_PROTECTED, 0xE2},
        {CKR_USER_NOT_LOGGED_IN, 0x01},
        {CKR_FUNCTION_REJECTED, kStatusOtherFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "label entry answers 0x" << c.rv);
        wrap.fail("E_SetTokenLabel", 1, c.rv);
        EXPECT_EQ(SetTokenLabel(context, u"New label"), c.status);
    }
}

TEST_F(OperationsTest, GetFirstTokenInfoAsksForTheFirstSlot) {
    CK_TOKEN_INFO info{};
    ASSERT_TRUE(GetFirstTokenInfo(context, info));
    EXPECT_EQ(Trimmed(info.label), kLabel);
    EXPECT_EQ(wrap.lastCall("C_GetTokenInfo")->slot, context.firstSlot());

    wrap.fail("C_GetTokenInfo", 1, CKR_DEVICE_REMOVED);
    EXPECT_FALSE(GetFirstTokenInfo(context, info));
}

// --- Text that cannot be sent ----------------------------------------------------------------------

TEST_F(OperationsTest, TextAbove00FfIsRefusedBeforeAnyTokenCall) {
    const std::u16string bad = u"12\u0111456"; // "đ" has no 8-bit form
    const std::u16string loneSurrogate(1, char16_t(0xDC00));
    const struct {
        const char* what;
        std::function<TokenStatus(TokenContext&)> run;
    } cases[] = {
        {"LoginUser", [&](TokenContext& c) { return LoginUser(c, bad); }},
        {"ChangeUserPin old", [&](TokenContext& c) { return ChangeUserPin(c, bad, kUser); }},
        {"ChangeUserPin new", [&](TokenContext& c) { return ChangeUserPin(c, kUser, bad); }},
        {"ChangeSoPin old", [&](TokenContext& c) { return ChangeSoPin(c, bad, kSo); }},
        {"ChangeSoPin new", [&](TokenContext& c) { return ChangeSoPin(c, kSo, bad); }},
        {"UnblockUserPin SO", [&](TokenContext& c) { return UnblockUserPin(c, bad, kUser); }},
        {"UnblockUserPin user", [&](TokenContext& c) { return UnblockUserPin(c, kSo, bad); }},
        {"InitializeToken label",
         [&](TokenContext& c) { return InitializeToken(c, bad, kSo, kUser, 0, 0, 8, 8); }},
        {"InitializeToken SO",
         [&](TokenContext& c) { return InitializeToken(c, u"L", bad, kUser, 0, 0, 8, 8); }},
        {"InitializeToken user",
         [&](TokenContext& c) { return InitializeToken(c, u"L", kSo, bad, 0, 0, 8, 8); }},
        {"SetTokenLabel", [&](TokenContext& c) { return SetTokenLabel(c, u"Label " + loneSurrogate); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wrap.clearLog();
        EXPECT_EQ(c.run(context), kStatusUnencodableText);
        EXPECT_TRUE(Log().empty());
    }
    EXPECT_EQ(TryLogin(CKU_USER, kUserPin), CKR_OK) << "no try was spent";
}

TEST(Latin1Pins, PinsGoOneBytePerCharacter) {
    testsupport::SoftTokenEnvironment env;
    softtoken::NewTokenSettings tokenSettings = DefaultTokenSettings();
    tokenSettings.userPin = "p\xe4ssw\xf6rd"; // "pässwörd" as the token stores it, 8-bit
    env.createToken(tokenSettings);
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    EXPECT_EQ(LoginUser(context, u"p\u00e4ssw\u00f6rd"), kStatusOk);
    EXPECT_EQ(env.wrap().lastCall("C_Login")->text[0].length, 8u);
}

// --- InitializeToken -------------------------------------------------------------------------------

TEST_F(OperationsTest, InitializeTokenSendsTheBlockAndTheTokenTakesIt) {
    TokenContext other;
    ASSERT_EQ(OpenTokenSession(other), kSessionOpen);
    ASSERT_EQ(LoginUser(other, kUser), kStatusOk);
    CK_TOKEN_INFO before{};
    ASSERT_TRUE(GetFirstTokenInfo(context, before));
    wrap.clearLog();

    const TokenStatus status =
        InitializeToken(context, u"Fresh Token", u"New-So-P\u00edn", u"7777", 0x10203, 0x40506, 6, 4);
    EXPECT_EQ(status, kStatusOk);
    EXPECT_EQ(Log(), (Names{"C_CloseAllSessions", "E_InitToken"}));
    EXPECT_EQ(wrap.lastCall("C_CloseAllSessions")->slot, context.firstSlot());
    const auto init = wrap.lastCall("E_InitToken");
    EXPECT_EQ(init->slot, context.firstSlot());
    EXPECT_EQ(context.session, 0u) << "the context's session was closed with all the others";

    // The block, field by field, from the bytes the entry was handed.
    TokenInitParams block;
    std::memcpy(&block, init->initBlock, sizeof block);
    EXPECT_EQ(block.fixed1, 1);
    EXPECT_EQ(block.fixed2, 2);
    EXPECT_EQ(std::uint32_t(block.reserved1), 0u);
    EXPECT_EQ(block.soMaxTries, 6);
    EXPECT_EQ(block.userMaxTries, 4);
    EXPECT_EQ(block.fixed9, 9);
    EXPECT_EQ(block.fixed0, 0);
    EXPECT_EQ(std::uint32_t(block.publicMemorySize), 0x40506u);
    EXPECT_EQ(std::uint32_t(block.privateMemorySize), 0x10203u);
    for (const auto byte : block.reserved2) {
        EXPECT_EQ(byte, 0);
    }
    EXPECT_EQ(std::uint32_t(block.fixed16), 16u);
    EXPECT_EQ(std::uint32_t(block.fixed8), 8u);
    EXPECT_EQ(Bytes(init->text[0]), "Fresh Token") << "as typed, not blank-padded";
    EXPECT_EQ(Bytes(init->text[1]), "New-So-P\xedn");
    EXPECT_EQ(Bytes(init->text[2]), "7777");

    // Every session on the slot is gone, the other context's included.
    CK_SESSION_INFO session{};
    EXPECT_EQ(other.functionList->C_GetSessionInfo(other.session, &session), CKR_SESSION_HANDLE_INVALID);

    // The token took the label, both PINs and both limits.
    TokenContext after;
    ASSERT_EQ(OpenTokenSession(after), kSessionOpen);
    CK_TOKEN_INFO info{};
    ASSERT_TRUE(GetFirstTokenInfo(after, info));
    EXPECT_EQ(Trimmed(info.label), "Fresh Token");
    std::uint8_t soMax = 0, soLeft = 0, userMax = 0, userLeft = 0;
    ASSERT_EQ(GetPinCounters(after, soMax, soLeft, userMax, userLeft), kStatusOk);
    EXPECT_EQ(soMax, 6);
    EXPECT_EQ(soLeft, 6);
    EXPECT_EQ(userMax, 4);
    EXPECT_EQ(userLeft, 4);
    EXPECT_EQ(TryLogin(CKU_USER, "7777"), CKR_OK);
    EXPECT_EQ(TryLogin(CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(TryLogin(CKU_SO, "New-So-P\xedn"), CKR_OK);
}

TEST_F(OperationsTest, InitializeTokenGoesOnWhenClosingSessionsFails) {
    // The sessions are closed but the answer is a failure: the initialisation still runs.
    wrap.fail("C_CloseAllSessions", 1, CKR_DEVICE_ERROR, kFaultWrapForward);
    EXPECT_EQ(InitializeToken(context, u"Fresh Token", kSo, kUser, 0, 0, 8, 8), kStatusOk);
    EXPECT_EQ(Log(), (Names{"C_CloseAllSessions", "E_InitToken"}));

    // Nothing was closed: the entry is still called, and the token's refusal is passed on.
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    wrap.clearLog();
    wrap.fail("C_CloseAllSessions", 1, CKR_DEVICE_ERROR);
    EXPECT_EQ(InitializeToken(context, u"Fresh Token", kSo, kUser, 0, 0, 8, 8), CKR_SESSION_EXISTS & 0xFF);
    EXPECT_EQ(Log(), (Names{"C_CloseAllSessions", "E_InitToken"}));
}

TEST_F(OperationsTest, InitializeTokenStatusFollowsTheEntry) {
    const struct {
        CK_RV rv;
        TokenStatus status;
    } cases[] = {
        {CKR_PIN_LEN_RANGE, 0xA2},
        {CKR_DEVICE_ERROR, 0x30},
        {CKR_FUNCTION_REJECTED, kStatusOtherFailure}, // low 8 bits 0: must not read as initialised
        {CKR_VENDOR_DEFINED | 0x100, kStatusOtherFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "init entry answers 0x" << c.rv);
        ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
        wrap.fail("E_InitToken", 1, c.rv);
        EXPECT_EQ(InitializeToken(context, u"Fresh Token", kSo, kUser, 0, 0, 8, 8), c.status);
    }
}

TEST(TwoTokensInit, OnlyTheFirstListedTokenIsInitialised) {
    testsupport::SoftTokenEnvironment env;
    softtoken::NewTokenSettings first = DefaultTokenSettings("First token");
    first.slot = 0;
    softtoken::NewTokenSettings second = DefaultTokenSettings("Second token");
    second.slot = 1;
    env.createToken(first);
    env.createToken(second);

    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    ASSERT_EQ(context.slotList.size(), 2u);
    const CK_SLOT_ID otherSlot = context.slotList[1];
    EXPECT_EQ(InitializeToken(context, u"Renewed", kSo, kUser, 0, 0, 8, 8), kStatusOk);

    CK_TOKEN_INFO info{};
    ASSERT_EQ(env.functions()->C_GetTokenInfo(otherSlot, &info), CKR_OK);
    EXPECT_EQ(Trimmed(info.label), "Second token");
    ASSERT_EQ(env.functions()->C_GetTokenInfo(context.firstSlot(), &info), CKR_OK);
    EXPECT_EQ(Trimmed(info.label), "Renewed");
}

// --- Contexts that were never opened ---------------------------------------------------------------

TEST(UnopenedContext, OperationsFailInsteadOfCrashing) {
    TokenContext context;
    std::uint8_t a = 0, b = 0, c = 0, d = 0;
    CK_TOKEN_INFO info{};
    EXPECT_NE(LoginUser(context, u"1234"), kStatusOk);
    EXPECT_NE(ChangeUserPin(context, u"1234", u"5678"), kStatusOk);
    EXPECT_NE(ChangeSoPin(context, u"1234", u"5678"), kStatusOk);
    EXPECT_NE(UnblockUserPin(context, u"1234", u"5678"), kStatusOk);
    EXPECT_NE(GetPinCounters(context, a, b, c, d), kStatusOk);
    EXPECT_NE(SetTokenLabel(context, u"Label"), kStatusOk);
    EXPECT_FALSE(GetFirstTokenInfo(context, info));
    EXPECT_NE(InitializeToken(context, u"L", u"1234", u"5678", 0, 0, 8, 8), kStatusOk);
}

} // namespace
