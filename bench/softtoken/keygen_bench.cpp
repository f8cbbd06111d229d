// What one C_GenerateKeyPair costs at 2048 bits, in process through the function table: the primes, then
// both keys written to the token file (the private one sealed). Prime search varies a lot from key to key,
// so the benchmark repeats and reports the spread; the lock is not held for the search, which is what lets
// other sessions go on (the contract tests check that, by events).
#include "softtoken/admin.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <p11-kit/pkcs11.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

void Check(CK_RV rv, const char* what) {
    if (rv != CKR_OK) {
        throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rv));
    }
}

CK_FUNCTION_LIST* Module() {
    static CK_FUNCTION_LIST* f = [] {
        void* handle = dlopen(IXA_SOFTTOKEN_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            throw std::runtime_error(dlerror());
        }
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        CK_FUNCTION_LIST* list = nullptr;
        Check(get(&list), "C_GetFunctionList");
        return list;
    }();
    return f;
}

void BM_GenerateKeyPair(benchmark::State& state) {
    const CK_ULONG bits = static_cast<CK_ULONG>(state.range(0));
    const std::string directory =
        (std::filesystem::temp_directory_path() / ("ixa-keygen-bench-" + std::to_string(::getpid())))
            .string();
    setenv("IXA_SOFTTOKEN_DIR", directory.c_str(), 1);
    setenv("IXA_SOFTTOKEN_SCRYPT_N", "16", 1); // the login is not what is measured
    softtoken::NewTokenSettings tokenSettings;
    tokenSettings.soPin = "87654321";
    tokenSettings.userPin = "12345678";
    tokenSettings.slot = 0;
    tokenSettings.publicMemory = 1ul << 26;
    tokenSettings.privateMemory = 1ul << 26;
    softtoken::CreateToken(directory, tokenSettings);

    CK_FUNCTION_LIST* f = Module();
    Check(f->C_Initialize(nullptr), "C_Initialize");
    CK_SESSION_HANDLE session = 0;
    Check(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
          "C_OpenSession");
    std::string pin = tokenSettings.userPin;
    Check(f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
          "C_Login");
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_TOKEN, &yes, 1},
        {CKA_MODULUS_BITS, const_cast<CK_ULONG*>(&bits), sizeof bits},
        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
    };
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    for (auto _ : state) {
        CK_OBJECT_HANDLE pub = 0;
        CK_OBJECT_HANDLE priv = 0;
        Check(f->C_GenerateKeyPair(session, &mechanism, publicTemplate, 3, privateTemplate, 3, &pub, &priv),
              "C_GenerateKeyPair");
        state.PauseTiming();
        Check(f->C_DestroyObject(session, pub), "C_DestroyObject");
        Check(f->C_DestroyObject(session, priv), "C_DestroyObject");
        state.ResumeTiming();
    }
    Check(f->C_Finalize(nullptr), "C_Finalize");
    std::filesystem::remove_all(directory);
}

BENCHMARK(BM_GenerateKeyPair)
    ->Arg(2048)
    ->Iterations(10)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
