// Filling a token one C_CreateObject at a time: 250, 500, 1,000 and 2,000 data objects of 1 KiB each, in
// process through the function tables, into the software token and into SoftHSM2 in the same run, taking
// turns. Prints the cost per object at each size, its ratio to the cost at 250, and our cost against
// SoftHSM2's, in elapsed time (mostly waiting for the disk's syncs, which other work on the machine
// disturbs) and in the process's CPU time. Each filling starts from an empty token; the median of the
// rounds is reported.
//
// Usage: ixa_softtoken_creation_bench [ROUNDS] (default 3). SOFTHSM2_MODULE overrides SoftHSM2's path, and
// IXA_BENCH_MODULE the software token's (to measure another build of it).
// Meaningful in a build without sanitizers; everything lives in a temporary folder.
#include "softtoken/admin.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <p11-kit/pkcs11.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kSoPin[] = "87654321";
constexpr char kUserPin[] = "12345678";
constexpr std::size_t kValueSize = 1024;

void Check(CK_RV rv, const char* what) {
    if (rv != CKR_OK) {
        throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rv));
    }
}

CK_FUNCTION_LIST* Load(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw std::runtime_error(dlerror());
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    Check(get(&list), "C_GetFunctionList");
    return list;
}

CK_UTF8CHAR* Text(const char* text) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text));
}

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Cost {
    double elapsed = 0; // seconds
    double cpu = 0;
};

// Makes `count` token objects, one call each; gives the seconds they took.
Cost Fill(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, int count) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_BYTE> value(kValueSize, 0x5a);
    const double cpu = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        std::string label = "object " + std::to_string(i);
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_TOKEN, &yes, sizeof yes},
                               {CKA_LABEL, label.data(), label.size()},
                               {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE object = 0;
        Check(f->C_CreateObject(session, tmpl, 4, &object), "C_CreateObject");
    }
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            CpuSeconds() - cpu};
}

CK_SESSION_HANDLE OpenUser(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) {
    CK_SESSION_HANDLE session = 0;
    Check(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
          "C_OpenSession");
    Check(f->C_Login(session, CKU_USER, Text(kUserPin), sizeof kUserPin - 1), "C_Login");
    return session;
}

Cost OursRound(CK_FUNCTION_LIST* f, const std::filesystem::path& work, int round, int count) {
    const std::string directory =
        (work / ("ours-" + std::to_string(round) + "-" + std::to_string(count))).string();
    setenv("IXA_SOFTTOKEN_DIR", directory.c_str(), 1);
    softtoken::NewTokenSettings settings;
    settings.soPin = kSoPin;
    settings.userPin = kUserPin;
    settings.slot = 0;
    settings.publicMemory = 1ul << 26;
    settings.privateMemory = 1ul << 26;
    softtoken::CreateToken(directory, settings);
    Check(f->C_Initialize(nullptr), "C_Initialize");
    const Cost cost = Fill(f, OpenUser(f, 0), count);
    Check(f->C_Finalize(nullptr), "C_Finalize");
    std::filesystem::remove_all(directory);
    return cost;
}

Cost SoftHsmRound(CK_FUNCTION_LIST* f, const std::filesystem::path& work, int round, int count) {
    const std::filesystem::path tokens =
        work / ("softhsm-" + std::to_string(round) + "-" + std::to_string(count));
    std::filesystem::create_directories(tokens);
    const std::filesystem::path conf = tokens / "softhsm2.conf";
    std::ofstream(conf) << "directories.tokendir = " << tokens.string()
                        << "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n";
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    Check(f->C_Initialize(nullptr), "C_Initialize");
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    Check(f->C_GetSlotList(CK_FALSE, slots, &n), "C_GetSlotList");
    CK_UTF8CHAR label[32];
    std::fill(std::begin(label), std::end(label), ' ');
    std::copy_n("bench", 5, label);
    Check(f->C_InitToken(slots[0], Text(kSoPin), sizeof kSoPin - 1, label), "C_InitToken");
    // SoftHSM2 gives the initialised token a slot of its own.
    n = 8;
    Check(f->C_GetSlotList(CK_TRUE, slots, &n), "C_GetSlotList");
    CK_SLOT_ID slot = slots[0];
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_TOKEN_INFO info{};
        if (f->C_GetTokenInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) != 0) {
            slot = slots[i];
        }
    }
    CK_SESSION_HANDLE so = 0;
    Check(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &so),
          "C_OpenSession");
    Check(f->C_Login(so, CKU_SO, Text(kSoPin), sizeof kSoPin - 1), "C_Login SO");
    Check(f->C_InitPIN(so, Text(kUserPin), sizeof kUserPin - 1), "C_InitPIN");
    Check(f->C_Logout(so), "C_Logout");
    Check(f->C_CloseSession(so), "C_CloseSession");
    const Cost cost = Fill(f, OpenUser(f, slot), count);
    Check(f->C_Finalize(nullptr), "C_Finalize");
    std::filesystem::remove_all(tokens);
    return cost;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const char* softhsmPath = std::getenv("SOFTHSM2_MODULE");
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() / ("ixa-creation-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work);
    setenv("HOME", work.c_str(), 1);
    setenv("IXA_SOFTTOKEN_SCRYPT_N", "16", 1); // the login is not what is measured
    try {
        const char* oursPath = std::getenv("IXA_BENCH_MODULE");
        CK_FUNCTION_LIST* ours = Load(oursPath != nullptr ? oursPath : IXA_SOFTTOKEN_MODULE);
        CK_FUNCTION_LIST* softhsm =
            Load(softhsmPath != nullptr ? softhsmPath : "/usr/lib/softhsm/libsofthsm2.so");
        const int sizes[] = {250, 500, 1000, 2000};
        std::printf("%8s %6s %14s %14s %10s %10s %12s\n", "objects", "", "ours ms/obj", "SoftHSM2 ms/obj",
                    "ours/250", "hsm/250", "ours/SoftHSM2");
        Cost ours250;
        Cost hsm250;
        for (int count : sizes) {
            std::vector<double> oursTimes[2];
            std::vector<double> hsmTimes[2];
            for (int round = 0; round < rounds; ++round) {
                const Cost o = OursRound(ours, work, round, count);
                const Cost h = SoftHsmRound(softhsm, work, round, count);
                oursTimes[0].push_back(o.elapsed / count * 1e3);
                oursTimes[1].push_back(o.cpu / count * 1e3);
                hsmTimes[0].push_back(h.elapsed / count * 1e3);
                hsmTimes[1].push_back(h.cpu / count * 1e3);
            }
            const Cost o{Median(oursTimes[0]), Median(oursTimes[1])};
            const Cost h{Median(hsmTimes[0]), Median(hsmTimes[1])};
            if (count == 250) {
                ours250 = o;
                hsm250 = h;
            }
            std::printf("%8d %6s %14.3f %14.3f %10.2f %10.2f %12.2f\n", count, "wall", o.elapsed, h.elapsed,
                        o.elapsed / ours250.elapsed, h.elapsed / hsm250.elapsed, o.elapsed / h.elapsed);
            std::printf("%8s %6s %14.3f %14.3f %10.2f %10.2f %12.2f\n", "", "cpu", o.cpu, h.cpu,
                        o.cpu / ours250.cpu, h.cpu / hsm250.cpu, o.cpu / h.cpu);
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::filesystem::remove_all(work);
        return 1;
    }
    std::filesystem::remove_all(work);
    return 0;
}
