// The library as a whole: initialisation, the function tables, the reader slots and slot events.
#include "tests/softtoken/module_fixture.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace softtoken_test {
namespace {

using LibraryTest = ModuleTest;

TEST_F(LibraryTest, InitialisesOnceAndRefusesCallsOutsideInitialisation) {
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_GetSlotList(CK_FALSE, nullptr, &count));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_Finalize(nullptr));
    PinCounters c{};
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, aux->E_GetPinCounters(0, &c));
    initialize();
    EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, f->C_Initialize(nullptr));
    int reserved = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_Finalize(&reserved));
    finalize();
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_GetSlotList(CK_FALSE, nullptr, &count));
}

CK_RV DummyCreate(CK_VOID_PTR_PTR) {
    return CKR_OK;
}
CK_RV DummyMutex(CK_VOID_PTR) {
    return CKR_OK;
}

TEST_F(LibraryTest, InitialiseArgumentsAreChecked) {
    CK_C_INITIALIZE_ARGS args{};
    int reserved = 0;
    args.pReserved = &reserved;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_Initialize(&args));
    args = CK_C_INITIALIZE_ARGS{};
    args.CreateMutex = DummyCreate; // some of the four but not all
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_Initialize(&args));
    args.DestroyMutex = DummyMutex;
    args.LockMutex = DummyMutex;
    args.UnlockMutex = DummyMutex;
    EXPECT_EQ(CKR_CANT_LOCK, f->C_Initialize(&args));
    args.flags = CKF_OS_LOCKING_OK;
    EXPECT_EQ(CKR_OK, f->C_Initialize(&args));
    finalize();
}

TEST_F(LibraryTest, FunctionTableIsCompleteAndAnswersForWhatItLacks) {
    EXPECT_EQ(2, f->version.major);
    EXPECT_EQ(40, f->version.minor);
    // Every entry of the table is set.
    auto* entries = reinterpret_cast<void**>(&f->C_Initialize);
    const std::size_t n =
        (sizeof(CK_FUNCTION_LIST) - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(void*);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_NE(entries[i], nullptr) << "entry " << i;
    }
    CK_FUNCTION_LIST* again = nullptr;
    ASSERT_EQ(CKR_OK, f->C_GetFunctionList(&again));
    EXPECT_EQ(f, again);
    initialize();
    CK_MECHANISM m{CKM_SHA256, nullptr, 0};
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, f->C_DigestInit(1, &m));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, f->C_EncryptInit(1, &m, 1));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, f->C_GenerateKey(1, &m, nullptr, 0, nullptr));
    EXPECT_EQ(CKR_FUNCTION_NOT_PARALLEL, f->C_GetFunctionStatus(1));
}

// Entries the token does not offer keep the standard's order of checks: an uninitialised module first.
TEST_F(LibraryTest, EntriesItLacksAnswerNotInitialisedFirst) {
    CK_MECHANISM m{CKM_SHA256, nullptr, 0};
    CK_BYTE buffer[8] = {};
    CK_ULONG length = sizeof buffer;
    CK_OBJECT_HANDLE object = 0;
    const std::vector<std::pair<const char*, std::function<CK_RV()>>> entries = {
        {"C_GetOperationState", [&] { return f->C_GetOperationState(1, buffer, &length); }},
        {"C_SetOperationState", [&] { return f->C_SetOperationState(1, buffer, 8, 0, 0); }},
        {"C_CopyObject", [&] { return f->C_CopyObject(1, 1, nullptr, 0, &object); }},
        {"C_EncryptInit", [&] { return f->C_EncryptInit(1, &m, 1); }},
        {"C_Encrypt", [&] { return f->C_Encrypt(1, buffer, 8, buffer, &length); }},
        {"C_DecryptInit", [&] { return f->C_DecryptInit(1, &m, 1); }},
        {"C_DecryptFinal", [&] { return f->C_DecryptFinal(1, buffer, &length); }},
        {"C_DigestInit", [&] { return f->C_DigestInit(1, &m); }},
        {"C_DigestKey", [&] { return f->C_DigestKey(1, 1); }},
        {"C_SignRecoverInit", [&] { return f->C_SignRecoverInit(1, &m, 1); }},
        {"C_VerifyRecover", [&] { return f->C_VerifyRecover(1, buffer, 8, buffer, &length); }},
        {"C_DigestEncryptUpdate", [&] { return f->C_DigestEncryptUpdate(1, buffer, 8, buffer, &length); }},
        {"C_GenerateKey", [&] { return f->C_GenerateKey(1, &m, nullptr, 0, &object); }},
        {"C_WrapKey", [&] { return f->C_WrapKey(1, &m, 1, 1, buffer, &length); }},
        {"C_UnwrapKey", [&] { return f->C_UnwrapKey(1, &m, 1, buffer, 8, nullptr, 0, &object); }},
        {"C_DeriveKey", [&] { return f->C_DeriveKey(1, &m, 1, nullptr, 0, &object); }},
        {"C_GetFunctionStatus", [&] { return f->C_GetFunctionStatus(1); }},
        {"C_CancelFunction", [&] { return f->C_CancelFunction(1); }},
    };
    for (const auto& [name, call] : entries) {
        EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, call()) << name;
    }
    initialize();
    for (const auto& [name, call] : entries) {
        const bool legacy =
            std::string(name) == "C_GetFunctionStatus" || std::string(name) == "C_CancelFunction";
        EXPECT_EQ(legacy ? CKR_FUNCTION_NOT_PARALLEL : CKR_FUNCTION_NOT_SUPPORTED, call()) << name;
    }
}

TEST_F(LibraryTest, InfoDescribesTheLibrary) {
    initialize();
    CK_INFO info{};
    ASSERT_EQ(CKR_OK, f->C_GetInfo(&info));
    EXPECT_EQ(2, info.cryptokiVersion.major);
    EXPECT_EQ(40, info.cryptokiVersion.minor);
    EXPECT_EQ(0, std::memcmp(info.manufacturerID, "Ixa ", 4));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_GetInfo(nullptr));
}

TEST_F(LibraryTest, SlotListShowsFixedReadersAndTheTokensInThem) {
    softtoken::NewTokenSettings tokenSettings;
    tokenSettings.slot = 2;
    createToken(tokenSettings);
    initialize();
    EXPECT_EQ((std::vector<CK_SLOT_ID>{0, 1, 2, 3}), slots(false));
    EXPECT_EQ((std::vector<CK_SLOT_ID>{2}), slots(true));

    CK_SLOT_ID one = 99;
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_GetSlotList(CK_FALSE, &one, &count));
    EXPECT_EQ(4u, count);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_GetSlotList(CK_FALSE, nullptr, nullptr));

    CK_SLOT_INFO info{};
    ASSERT_EQ(CKR_OK, f->C_GetSlotInfo(2, &info));
    EXPECT_EQ(CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE, info.flags);
    ASSERT_EQ(CKR_OK, f->C_GetSlotInfo(1, &info));
    EXPECT_EQ(CKF_REMOVABLE_DEVICE, info.flags);
    EXPECT_EQ(CKR_SLOT_ID_INVALID, f->C_GetSlotInfo(4, &info));
    CK_TOKEN_INFO tokenInfo{};
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, f->C_GetTokenInfo(1, &tokenInfo));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, f->C_GetTokenInfo(7, &tokenInfo));
}

TEST_F(LibraryTest, SlotCountIsASetting) {
    setenv("IXA_SOFTTOKEN_SLOTS", "12", 1);
    for (int i = 0; i < 11; ++i) {
        createToken();
    }
    initialize();
    EXPECT_EQ(12u, slots(false).size());
    EXPECT_EQ(11u, slots(true).size());
    // A caller with room for ten hears that there are more.
    CK_SLOT_ID list[10];
    CK_ULONG count = 10;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_GetSlotList(CK_TRUE, list, &count));
    EXPECT_EQ(11u, count);
}

TEST_F(LibraryTest, TokenInfoReportsTheTokenAsCreated) {
    softtoken::NewTokenSettings tokenSettings;
    tokenSettings.label = "Ký tên";
    tokenSettings.serial = "SERIAL-42";
    tokenSettings.minPinLen = 6;
    tokenSettings.maxPinLen = 12;
    tokenSettings.userPin = "123456";
    tokenSettings.publicMemory = 5000;
    tokenSettings.privateMemory = 7000;
    createToken(tokenSettings);
    initialize();
    const CK_TOKEN_INFO info = tokenInfo();
    EXPECT_EQ("Ký tên", label());
    EXPECT_EQ(std::string("SERIAL-42       "),
              std::string(reinterpret_cast<const char*>(info.serialNumber), 16));
    EXPECT_EQ(6u, info.ulMinPinLen);
    EXPECT_EQ(12u, info.ulMaxPinLen);
    EXPECT_EQ(5000u, info.ulTotalPublicMemory);
    EXPECT_EQ(5000u, info.ulFreePublicMemory);
    EXPECT_EQ(7000u, info.ulTotalPrivateMemory);
    EXPECT_EQ(CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED, info.flags);
}

TEST_F(LibraryTest, MechanismsAreKeyPairGenerationAndTwoSignatureSchemes) {
    createToken();
    initialize();
    CK_ULONG count = 0;
    ASSERT_EQ(CKR_OK, f->C_GetMechanismList(0, nullptr, &count));
    std::vector<CK_MECHANISM_TYPE> list(count);
    ASSERT_EQ(CKR_OK, f->C_GetMechanismList(0, list.data(), &count));
    EXPECT_EQ((std::vector<CK_MECHANISM_TYPE>{CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS}),
              list);
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(CKR_OK, f->C_GetMechanismInfo(0, CKM_SHA256_RSA_PKCS, &info));
    EXPECT_EQ(CKF_SIGN | CKF_VERIFY, info.flags);
    ASSERT_EQ(CKR_OK, f->C_GetMechanismInfo(0, CKM_RSA_PKCS_KEY_PAIR_GEN, &info));
    EXPECT_EQ(CKF_GENERATE_KEY_PAIR, info.flags);
    EXPECT_EQ(2048u, info.ulMinKeySize);
    EXPECT_EQ(4096u, info.ulMaxKeySize);
    EXPECT_EQ(CKR_MECHANISM_INVALID, f->C_GetMechanismInfo(0, CKM_AES_CBC, &info));
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, f->C_GetMechanismList(1, nullptr, &count));
}

TEST_F(LibraryTest, PlugAndUnplugAreSlotEvents) {
    const std::string id = createToken();
    initialize();
    CK_SLOT_ID slot = 99;
    EXPECT_EQ(CKR_NO_EVENT, f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr)); // what was there at start

    softtoken::UnplugToken(directory(), id);
    ASSERT_EQ(CKR_OK, f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    EXPECT_EQ(0u, slot);
    EXPECT_EQ(CKR_NO_EVENT, f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    EXPECT_TRUE(slots(true).empty());

    softtoken::PlugToken(directory(), id, 3);
    ASSERT_EQ(CKR_OK, f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    EXPECT_EQ(3u, slot);
    EXPECT_EQ((std::vector<CK_SLOT_ID>{3}), slots(true));

    // Out and back in between two looks is still an event.
    softtoken::UnplugToken(directory(), id);
    softtoken::PlugToken(directory(), id, 3);
    ASSERT_EQ(CKR_OK, f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    EXPECT_EQ(3u, slot);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr));
}

TEST_F(LibraryTest, BlockingWaitSeesAPlugByAnotherProcess) {
    const std::string id = createToken();
    ASSERT_EQ(0, runControl("unplug " + id));
    initialize();
    auto waiter = std::async(std::launch::async, [&] {
        CK_SLOT_ID slot = 99;
        const CK_RV rv = f->C_WaitForSlotEvent(0, &slot, nullptr);
        return std::make_pair(rv, slot);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(0, runControl("plug --slot 1 " + id));
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(20)));
    const auto [rv, slot] = waiter.get();
    EXPECT_EQ(CKR_OK, rv);
    EXPECT_EQ(1u, slot);
}

TEST_F(LibraryTest, FinalizeEndsABlockingWait) {
    createToken();
    initialize();
    auto waiter = std::async(std::launch::async, [&] {
        CK_SLOT_ID slot = 99;
        return f->C_WaitForSlotEvent(0, &slot, nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finalize();
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, waiter.get());
}

TEST_F(LibraryTest, ThreadsShareTheModuleSafely) {
    softtoken::NewTokenSettings tokenSettings;
    tokenSettings.publicMemory = 1000000;
    createToken(tokenSettings);
    initialize();
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::vector<std::future<int>> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.push_back(std::async(std::launch::async, [t] {
            int failures = 0;
            CK_SESSION_HANDLE s = 0;
            failures +=
                f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK;
            for (int i = 0; i < kEach; ++i) {
                Template tmpl = CertificateTemplate("t" + std::to_string(t) + "-" + std::to_string(i), "c");
                CK_OBJECT_HANDLE h = 0;
                failures += f->C_CreateObject(s, tmpl.data(), tmpl.size(), &h) != CKR_OK;
                CK_SLOT_ID slot = 0;
                const CK_RV rv = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
                failures += rv != CKR_NO_EVENT;
            }
            failures += f->C_CloseSession(s) != CKR_OK;
            return failures;
        }));
    }
    for (auto& w : workers) {
        EXPECT_EQ(0, w.get());
    }
    EXPECT_EQ(std::size_t{kThreads * kEach}, find(openSession()).size());
}

TEST_F(LibraryTest, TokenDirectoryIsReadAtInitialisation) {
    createToken();
    initialize();
    EXPECT_EQ(1u, slots(true).size());
    const std::string other = directory() + "-other";
    setenv("IXA_SOFTTOKEN_DIR", other.c_str(), 1);
    EXPECT_EQ(1u, slots(true).size()); // the directory holds until C_Finalize
    finalize();
    initialize();
    EXPECT_TRUE(slots(true).empty());
}

} // namespace
} // namespace softtoken_test
