// What the certificates page pays to read 30 key containers (30 certificates, 30 public and 30 private
// keys) through the bridge over SoftHSM2, where every container name is derived from the object's
// CKA_ID; to compare with ixa_certificates_bench, the same read on the software token loaded directly.
// BridgeReadAgainstSoftHsm times, in turn in one run, the page's searches and two-call reads (lengths,
// then values) through the bridge with the container name asked for, and the same calls without the name
// on SoftHSM2's module directly, and reports the ratios of the medians of wall and of process CPU time. Runs
// without arguments, in a private token directory.
#include "bench/support/container_token.h"
#include "tests/support/test_pki.h"
#include "text/settings.h"
#include "token/certificates.h"
#include "token/context.h"
#include "token/operations.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <time.h>
#include <vector>

namespace {

constexpr int kContainers = 30;

class SoftHsmContainers {
public:
    SoftHsmContainers() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ixa-bench.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("no temporary directory");
        }
        dir_ = pattern;
        testpki::WriteFile(dir_ + "/softhsm2.conf", "directories.tokendir = " + dir_ +
                                                        "\nobjectstore.backend = file\nlog.level = ERROR\n");
        setenv("SOFTHSM2_CONF", (dir_ + "/softhsm2.conf").c_str(), 1);
        setenv("IXA_BRIDGE_MODULE", IXA_SOFTHSM2_MODULE, 1);
        setenv("IXA_MIDDLEWARE", IXA_BRIDGE_PATH, 1);
        ReloadSettings();
        if (testpki::Run(std::string(IXA_SOFTHSM2_UTIL) +
                         " --init-token --free --label Bench --so-pin 87654321 --pin 123456 >/dev/null") !=
                0 ||
            OpenTokenSession(context_) != kSessionOpen || LoginUser(context_, u"123456") != kStatusOk) {
            throw std::runtime_error("no session on SoftHSM2 through the bridge");
        }
        FillContainers(context_, kContainers);
    }
    ~SoftHsmContainers() {
        CloseMiddleware(context_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TokenContext& context() { return context_; }

private:
    std::string dir_;
    TokenContext context_;
};

// One token for every benchmark: SoftHSM2 reads its configuration once per process.
SoftHsmContainers& TheToken() {
    static SoftHsmContainers token;
    return token;
}

void BM_CertificatesPageReadOverSoftHsm(benchmark::State& state) {
    SoftHsmContainers& token = TheToken();
    ObjectNames certificates;
    ObjectNames publicKeys;
    ObjectNames privateKeys;
    for (auto _ : state) {
        ClearCertificateTable();
        ListCertificates(token.context(), certificates);
        ListPublicKeys(token.context(), publicKeys);
        ListPrivateKeys(token.context(), privateKeys);
        benchmark::DoNotOptimize(certificates);
    }
    if (TheCertificateTable().privateKeyContainers[kContainers - 1].empty()) {
        state.SkipWithError("the listing came back short");
    }
    state.SetItemsProcessed(state.iterations() * 3 * kContainers);
}
BENCHMARK(BM_CertificatesPageReadOverSoftHsm)->Unit(benchmark::kMillisecond);

// The attributes the page reads per object class, the container name last.
const std::vector<CK_ATTRIBUTE_TYPE> kCertificateRead = {CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_LABEL,
                                                         CKA_VALUE, CKA_IXA_CONTAINER_NAME};
const std::vector<CK_ATTRIBUTE_TYPE> kPublicKeyRead = {
    CKA_CLASS, CKA_KEY_TYPE, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_LABEL, CKA_IXA_CONTAINER_NAME};
const std::vector<CK_ATTRIBUTE_TYPE> kPrivateKeyRead = {
    CKA_CLASS, CKA_KEY_TYPE, CKA_ID,    CKA_SENSITIVE,       CKA_DECRYPT,
    CKA_SIGN,  CKA_MODULUS,  CKA_LABEL, CKA_PUBLIC_EXPONENT, CKA_IXA_CONTAINER_NAME};

// The page's search of one class with the two-call read of each object; `withName` false leaves the
// container name out. Returns the objects read whole.
int ReadClass(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
              const std::vector<CK_ATTRIBUTE_TYPE>& types, bool withName) {
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_TOKEN, &onToken, 1}};
    f.C_FindObjectsInit(session, search, 2);
    const std::size_t count = withName ? types.size() : types.size() - 1;
    std::vector<CK_ATTRIBUTE> tmpl(count);
    std::vector<std::vector<unsigned char>> buffers(count);
    int read = 0;
    for (;;) {
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        if (f.C_FindObjects(session, &object, 1, &found) != CKR_OK || found != 1) {
            break;
        }
        for (std::size_t i = 0; i < count; ++i) {
            tmpl[i] = CK_ATTRIBUTE{types[i], nullptr, 0};
        }
        if (f.C_GetAttributeValue(session, object, tmpl.data(), count) != CKR_OK) {
            continue;
        }
        for (std::size_t i = 0; i < count; ++i) {
            buffers[i].assign(tmpl[i].ulValueLen + 1, 0);
            tmpl[i].pValue = buffers[i].data();
        }
        read += f.C_GetAttributeValue(session, object, tmpl.data(), count) == CKR_OK;
    }
    f.C_FindObjectsFinal(session);
    return read;
}

int ReadAll(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, bool withName) {
    return ReadClass(f, session, CKO_CERTIFICATE, kCertificateRead, withName) +
           ReadClass(f, session, CKO_PUBLIC_KEY, kPublicKeyRead, withName) +
           ReadClass(f, session, CKO_PRIVATE_KEY, kPrivateKeyRead, withName);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Process CPU time, in milliseconds: the token's files make wall time wait on a disk shared with other work.
double CpuMilliseconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BridgeReadAgainstSoftHsm(benchmark::State& state) {
    SoftHsmContainers& token = TheToken();
    CK_FUNCTION_LIST& bridged = *token.context().functionList;
    const CK_SESSION_HANDLE bridgedSession = token.context().session;
    // SoftHSM2's own table: the library the bridge loaded, already initialised and logged in.
    void* module = dlopen(IXA_SOFTHSM2_MODULE, RTLD_NOW | RTLD_NOLOAD);
    CK_FUNCTION_LIST* direct = nullptr;
    CK_SESSION_INFO info{};
    CK_SESSION_HANDLE directSession = 0;
    if (module == nullptr ||
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"))(&direct) != CKR_OK ||
        bridged.C_GetSessionInfo(bridgedSession, &info) != CKR_OK ||
        direct->C_OpenSession(info.slotID, CKF_SERIAL_SESSION, nullptr, nullptr, &directSession) != CKR_OK) {
        state.SkipWithError("SoftHSM2 cannot be reached directly");
        return;
    }
    std::vector<double> bridgeTimes, directTimes, bridgeCpu, directCpu;
    for (auto _ : state) {
        using Clock = std::chrono::steady_clock;
        const double c0 = CpuMilliseconds();
        const auto t0 = Clock::now();
        const int throughBridge = ReadAll(bridged, bridgedSession, true);
        const auto t1 = Clock::now();
        const double c1 = CpuMilliseconds();
        const int directly = ReadAll(*direct, directSession, false);
        const auto t2 = Clock::now();
        const double c2 = CpuMilliseconds();
        bridgeCpu.push_back(c1 - c0);
        directCpu.push_back(c2 - c1);
        if (throughBridge != 3 * kContainers || directly != 3 * kContainers) {
            state.SkipWithError(("a read came back short: " + std::to_string(throughBridge) +
                                 " through the bridge, " + std::to_string(directly) + " directly")
                                    .c_str());
            break;
        }
        bridgeTimes.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        directTimes.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    direct->C_CloseSession(directSession);
    dlclose(module);
    if (!bridgeTimes.empty()) {
        state.counters["bridge_ms"] = Median(bridgeTimes);
        state.counters["softhsm_ms"] = Median(directTimes);
        state.counters["ratio"] = Median(bridgeTimes) / Median(directTimes);
        state.counters["bridge_cpu_ms"] = Median(bridgeCpu);
        state.counters["softhsm_cpu_ms"] = Median(directCpu);
        state.counters["cpu_ratio"] = Median(bridgeCpu) / Median(directCpu);
    }
}
BENCHMARK(BridgeReadAgainstSoftHsm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(31);

} // namespace

BENCHMARK_MAIN();
