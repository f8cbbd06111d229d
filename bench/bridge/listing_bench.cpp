// What the certificates page pays to read 30 key containers (30 certificates, 30 public and 30 private
// keys) through the bridge over SoftHSM2, where every container name is derived from the object's
// CKA_ID at each read; to compare with ixa_certificates_bench, the same read on the software token
// loaded directly. Runs without arguments, in a private token directory.
#include "bench/support/container_token.h"
#include "tests/support/test_pki.h"
#include "text/settings.h"
#include "token/certificates.h"
#include "token/context.h"
#include "token/operations.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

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

void BM_CertificatesPageReadOverSoftHsm(benchmark::State& state) {
    static SoftHsmContainers token;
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

} // namespace

BENCHMARK_MAIN();
