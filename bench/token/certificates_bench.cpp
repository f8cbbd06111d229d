// What the certificates page pays to read the token after a login: ClearCertificateTable and the three
// listings over 30 key containers (30 certificates, 30 public and 30 private keys) on the software token,
// through the token layer; the same listings against their PKCS#11 calls alone (the same searches and
// reads, nothing decoded), as a ratio; and the subject text and display name of a typical Vietnamese
// certificate.
// Runs without arguments, in a private token directory.
#include "bench/support/container_token.h"
#include "tests/support/test_pki.h"
#include "token/certificates.h"
#include "x509/subject_name.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <span>
#include <string>
#include <vector>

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

// The listings' calls as the token layer makes them: one handle per C_FindObjects, the lengths, then
// the values into buffers with a zero byte after the label, for the attributes each listing reads.
void ReadLikeTheListings(TokenContext& context) {
    CK_FUNCTION_LIST& f = *context.functionList;
    struct Listing {
        CK_OBJECT_CLASS objectClass;
        std::vector<CK_ATTRIBUTE_TYPE> types;
    };
    static const Listing listings[] = {
        {CKO_CERTIFICATE, {CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_LABEL, CKA_VALUE, CKA_IXA_CONTAINER_NAME}},
        {CKO_PUBLIC_KEY,
         {CKA_CLASS, CKA_KEY_TYPE, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_IXA_CONTAINER_NAME, CKA_LABEL}},
        {CKO_PRIVATE_KEY,
         {CKA_CLASS, CKA_KEY_TYPE, CKA_ID, CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN, CKA_MODULUS,
          CKA_PUBLIC_EXPONENT, CKA_IXA_CONTAINER_NAME, CKA_LABEL}},
    };
    for (const Listing& listing : listings) {
        CK_OBJECT_CLASS cls = listing.objectClass;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, sizeof yes}};
        f.C_FindObjectsInit(context.session, search, 2);
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        while (f.C_FindObjects(context.session, &object, 1, &found) == CKR_OK && found == 1) {
            std::vector<CK_ATTRIBUTE> attributes;
            for (const CK_ATTRIBUTE_TYPE type : listing.types) {
                attributes.push_back({type, nullptr, 0});
            }
            f.C_GetAttributeValue(context.session, object, attributes.data(), attributes.size());
            std::vector<std::vector<std::uint8_t>> buffers(attributes.size());
            for (std::size_t i = 0; i < attributes.size(); ++i) {
                buffers[i].assign(attributes[i].ulValueLen + 1, 0);
                attributes[i].pValue = buffers[i].data();
            }
            f.C_GetAttributeValue(context.session, object, attributes.data(), attributes.size());
            benchmark::DoNotOptimize(buffers);
        }
        f.C_FindObjectsFinal(context.session);
    }
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The page's read and its calls alone in turn, so that both meet the same load: the ratio of their
// medians. The iteration time is the page's read.
void ListingAgainstItsCalls(benchmark::State& state) {
    static ContainerToken token(kContainers);
    ObjectNames certificates;
    ObjectNames publicKeys;
    ObjectNames privateKeys;
    std::vector<double> listing, calls;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        ClearCertificateTable();
        ListCertificates(token.context(), certificates);
        ListPublicKeys(token.context(), publicKeys);
        ListPrivateKeys(token.context(), privateKeys);
        const Clock::time_point middle = Clock::now();
        ReadLikeTheListings(token.context());
        const Clock::time_point end = Clock::now();
        listing.push_back(std::chrono::duration<double>(middle - start).count());
        calls.push_back(std::chrono::duration<double>(end - middle).count());
        state.SetIterationTime(listing.back());
    }
    if (TheCertificateTable().privateKeyContainers[kContainers - 1].empty()) {
        state.SkipWithError("the listing came back short");
    }
    state.counters["calls_ms"] = Median(calls) * 1000;
    state.counters["ratio"] = Median(listing) / Median(calls);
}
BENCHMARK(ListingAgainstItsCalls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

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
