// What the certificates page pays to read the token after a login: ClearCertificateTable and the three
// listings over 30 key containers (30 certificates, 30 public and 30 private keys) on the software token,
// through the token layer; and the subject text and display name of a typical Vietnamese certificate.
// Runs without arguments, in a private token directory.
#include "bench/support/container_token.h"
#include "tests/support/test_pki.h"
#include "token/certificates.h"
#include "x509/subject_name.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

constexpr int kContainers = 30;

void BM_CertificatesPageRead(benchmark::State& state) {
    static ContainerToken token(kContainers);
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
BENCHMARK(BM_CertificatesPageRead)->Unit(benchmark::kMillisecond);

void BM_SubjectStringAndDisplayName(benchmark::State& state) {
    const testpki::Bytes der =
        testpki::DerName({{"C", "VN", V_ASN1_PRINTABLESTRING},
                          {"ST", "Thành phố Hồ Chí Minh"},
                          {"L", "Quận 1"},
                          {"O", "CÔNG TY TNHH THƯƠNG MẠI, DỊCH VỤ ABC"},
                          {"UID", "MST:0312345678"},
                          {"CN", "CÔNG TY TNHH THƯƠNG MẠI DỊCH VỤ ABC - MST:0312345678"}});
    for (auto _ : state) {
        std::u16string name = CertificateDisplayName(SubjectString(der));
        benchmark::DoNotOptimize(name);
    }
}
BENCHMARK(BM_SubjectStringAndDisplayName);

} // namespace

BENCHMARK_MAIN();
