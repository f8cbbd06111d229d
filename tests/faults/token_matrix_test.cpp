// The fault matrix of the token layer's and the provider's operations: every middleware call of each
// operation fails once with each answer, and the token must come out untouched or as after success.
// Every operation starts from the same token: a key pair with its certificate in "{pair-A}", a key pair
// without one in "{keys-B}".
#include "admin/containers.h"
#include "cli/commands.h"
#include "csp/certificate_request.h"
#include "csp/install_certificate.h"
#include "csp/pfx_import.h"
#include "csp/provider.h"
#include "tests/faults/fault_matrix.h"
#include "tests/support/test_pki.h"
#include "tests/token/token_fixture.h"
#include "token/certificates.h"
#include "token/operations.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sstream>

namespace {

using faultmatrix::Fault;
using faultmatrix::Outcome;
using faultmatrix::Pins;
using tokentest::kSoPin;
using tokentest::kUserPin;
using tokentest::U16;

constexpr char kNewPin[] = "135790";
constexpr char kNewSoPin[] = "So-Pin#1357";
// SetUpTestSuite seals c.pfx with this password. The ImportPfxToToken row and the IXA_PFX_PASSWORD
// variable pass it back, so all three must use the same constant or the import rows would fail
// even without a fault.
constexpr char kPfxPassword[] = "pfx-pass";

// What every run works on: the environment, and the files made once for the whole suite.
struct Bench {
    testsupport::SoftTokenEnvironment env;
    testsupport::TempDirectory files;
    // Certificates carry the time they were made: each is made once so every run stores the same bytes.
    testpki::Bytes alpha =
        testpki::Der(testpki::MakeCertificate(testpki::PoolRsaKey(0).get(), "Alpha").get());
    // Made from the same pool key as `alpha`, so it fits the key pair in "{pair-A}" while its
    // bytes differ. The AttachCertificate row needs both: a matching key, and a certificate that
    // can be told from the one it replaces.
    testpki::Bytes alphaRenewed =
        testpki::Der(testpki::MakeCertificate(testpki::PoolRsaKey(0).get(), "Alpha renewed").get());
    // No row puts the private key of pool key 4 on the token, so this certificate stays without
    // one wherever it is stored.
    testpki::Bytes orphan =
        testpki::Der(testpki::MakeCertificate(testpki::PoolRsaKey(4).get(), "Orphan").get());

    std::string File(const std::string& name) const { return files.path() + "/" + name; }
};

// The rows hold plain function pointers and cannot capture anything, so they reach the environment
// and the files through this pointer. It is valid only between SetUpTestSuite and
// TearDownTestSuite; nothing may use it during static initialisation.
Bench* g_bench = nullptr;

// Builds the starting token through the token layer itself: a fresh token, a user login, then the
// objects written through the PKCS #11 function list. It returns void because ASSERT_EQ needs
// that, and a failed assertion leaves only this function, not its caller.
void PrepareToken() {
    softtoken::NewTokenSettings settings = tokentest::DefaultTokenSettings();
    settings.publicMemory = settings.privateMemory = 1 << 20;
    faultmatrix::FreshToken(g_bench->env, settings);
    TokenContext filler;
    ASSERT_EQ(OpenTokenSession(filler), kSessionOpen);
    ASSERT_EQ(LoginUser(filler, U16(kUserPin)), kStatusOk);
    CK_FUNCTION_LIST* f = filler.functionList;
    testpki::KeyPtr a = testpki::PoolRsaKey(0);
    testpki::KeyPtr b = testpki::PoolRsaKey(1);
    ASSERT_EQ(testpki::PutCertificate(f, filler.session, g_bench->alpha, testpki::DerName({{"CN", "Alpha"}}),
                                      "{pair-A}", "Alpha"),
              CKR_OK);
    // The loop borrows raw pointers from `a` and `b`, which keep ownership, so both must stay in
    // scope until the last PutRsaKey returns.
    for (const auto& [key, container] : {std::pair{a.get(), "{pair-A}"}, std::pair{b.get(), "{keys-B}"}}) {
        testpki::KeyObjects options;
        options.container = container;
        // The id is the SHA-1 of the modulus: 20 bytes, the same in every run for the same pool
        // key, and different for the two pairs.
        options.id = testpki::Sha1(testpki::Modulus(key));
        options.label = std::string("key ") + container;
        ASSERT_EQ(testpki::PutRsaKey(f, filler.session, key, options), CKR_OK);
    }
    // Each run starts with the middleware finalised, as a program starts.
    g_bench->env.functions()->C_Finalize(nullptr);
}

// For operations that state their own result. Rows whose calls give no usable status return a
// plain `Outcome{}` instead and so claim neither success nor failure.
Outcome Reported(bool succeeded) {
    return {succeeded, {}};
}

// A key made on the token and its request: the request file is written only when all went well.
Outcome RequestWritten(bool succeeded, const std::string& path) {
    Outcome outcome = Reported(succeeded);
    // The two must agree. Success with the file present, or failure with it absent, passes;
    // success without a file and failure with one each give a problem. This holds only if the
    // caller removed the file before the operation, since one left by an earlier run would look
    // like the work of this one.
    if (succeeded != std::filesystem::exists(path)) {
        outcome.problem = succeeded ? "success without the request file" : "a failure left a request file";
    }
    return outcome;
}

bool Open(TokenContext& context) {
    return OpenTokenSession(context) == kSessionOpen;
}

// The && stops at the first refusal, so no login is tried on a session that did not open. Callers
// must test the result before they use the context for work that needs the login.
bool OpenLoggedIn(TokenContext& context) {
    return Open(context) && LoginUser(context, U16(kUserPin)) == kStatusOk;
}

// The provider opened, the PIN presented and a container opened: where its operations start.
bool OpenContainer(TokenProvider& provider, const std::string& name, KeyContainer& container) {
    return provider.Open() == kCspOk && provider.PresentPin(U16(kUserPin)) == kCspOk &&
           provider.OpenContainer(name, container) == kCspOk;
}

// Copies the eight RSA numbers out of an OpenSSL key into the form ImportRsaKey takes. The key is
// only read, and the caller keeps it.
RsaKeyMaterial Material(EVP_PKEY* key) {
    RsaKeyMaterial m;
    const std::pair<SecureBytes*, const char*> parts[] = {
        {&m.modulus, OSSL_PKEY_PARAM_RSA_N},           {&m.publicExponent, OSSL_PKEY_PARAM_RSA_E},
        {&m.privateExponent, OSSL_PKEY_PARAM_RSA_D},   {&m.prime1, OSSL_PKEY_PARAM_RSA_FACTOR1},
        {&m.prime2, OSSL_PKEY_PARAM_RSA_FACTOR2},      {&m.exponent1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {&m.exponent2, OSSL_PKEY_PARAM_RSA_EXPONENT2}, {&m.coefficient, OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
    };
    for (const auto& [out, name] : parts) {
        // It must start as null on each turn, because EVP_PKEY_get_bn_param allocates a new number
        // only then. That number belongs to this loop, which frees it below with BN_clear_free so
        // that the private parts are wiped.
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key, name, &bn);
        // BN_num_bytes gives the shortest length, so the big-endian bytes have no leading zeros:
        // an exponent of 65537 becomes the three bytes 01 00 01.
        std::string bytes(BN_num_bytes(bn), '\0');
        BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
        BN_clear_free(bn);
        *out = SecureBytes(bytes);
    }
    return m;
}

// One operation under test. The tables fill it by position, so a new field belongs at the end with
// a default, or every row shifts. `run` and `prepare` are function pointers, which a lambda
// converts to only when it captures nothing.
struct Row {
    const char* name;
    Pins pins;
    Outcome (*run)(const Fault* fault);
    // Set for rows that remove more than one object, where a failure midway can leave some of them
    // already gone.
    bool removesSeveral = false;
    // Set for rows that must also hold when the token keeps refusing, not just when a single call
    // fails.
    bool repeatingFaults = false;
    void (*prepare)() = PrepareToken;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row.
// Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// The first list holds user PINs, the second SO PINs. Rows that change a PIN list the old and the
// new one, since the token may end with either. It must stay above the tables: objects in one file
// are initialised in order of definition, and the rows copy it.
const Pins kUser{{kUserPin}, {}};

// The operations of token/ and csp/. A new operation is one more row.
const Row kOperations[] = {
    {"LoginUser", kUser,
     [](const Fault*) {
         TokenContext c;
         return Reported(Open(c) && LoginUser(c, U16(kUserPin)) == kStatusOk);
     }},
    {"ChangeUserPin",
     {{kUserPin, kNewPin}, {}},
     [](const Fault*) {
         TokenContext c;
         return Reported(Open(c) && ChangeUserPin(c, U16(kUserPin), U16(kNewPin)) == kStatusOk);
     }},
    {"ChangeSoPin",
     {{kUserPin}, {kSoPin, kNewSoPin}},
     [](const Fault*) {
         TokenContext c;
         return Reported(Open(c) && ChangeSoPin(c, U16(kSoPin), U16(kNewSoPin)) == kStatusOk);
     }},
    {"UnblockUserPin",
     {{kUserPin, kNewPin}, {kSoPin}},
     [](const Fault*) {
         TokenContext c;
         return Reported(Open(c) && UnblockUserPin(c, U16(kSoPin), U16(kNewPin)) == kStatusOk);
     }},
    {"GetPinCounters", kUser,
     [](const Fault*) {
         TokenContext c;
         // The counters are only somewhere to write to; the row judges the status alone.
         std::uint8_t soMax = 0, soLeft = 0, userMax = 0, userLeft = 0;
         return Reported(Open(c) && GetPinCounters(c, soMax, soLeft, userMax, userLeft) == kStatusOk);
     }},
    {"SetTokenLabel", kUser,
     [](const Fault*) {
         TokenContext c;
         return Reported(Open(c) && SetTokenLabel(c, u"Renamed") == kStatusOk);
     }},
    {"InitializeToken",
     {{kUserPin, kNewPin}, {kSoPin, kNewSoPin}},
     [](const Fault*) {
         TokenContext c;
         // The new SO PIN comes before the new user PIN. Both are in the row's lists next to the
         // current ones, because a failure may leave the token with its old PINs.
         return Reported(Open(c) && InitializeToken(c, u"Fresh", U16(kNewSoPin), U16(kNewPin), 1 << 20,
                                                    1 << 20, 5, 3) == kStatusOk);
     }},
    {"ListObjects", kUser,
     [](const Fault*) {
         TokenContext c;
         ObjectNames names;
         if (OpenLoggedIn(c)) {
             ListCertificates(c, names);
             ListPublicKeys(c, names);
             ListPrivateKeys(c, names);
         }
         // The table takes no context and so outlives `c`. Clearing it keeps the names listed in
         // one run from still being there in the next, also when the login failed and nothing was
         // listed.
         ClearCertificateTable();
         return Outcome{};
     }},
    {"DeleteCertificate", kUser,
     [](const Fault*) {
         TokenContext c;
         if (OpenLoggedIn(c)) {
             DeleteCertificate(u"{pair-A}", c);
         }
         return Outcome{};
     }},
    {"DeletePublicKey", kUser,
     [](const Fault*) {
         TokenContext c;
         if (OpenLoggedIn(c)) {
             DeletePublicKey(u"{keys-B}", c);
         }
         return Outcome{};
     }},
    {"DeletePrivateKey", kUser,
     [](const Fault*) {
         TokenContext c;
         if (OpenLoggedIn(c)) {
             DeletePrivateKey(u"{keys-B}", c);
         }
         return Outcome{};
     }},
    // The deletion of a group, which the certificates page and ixa-admin delete both run. A refusal that
    // repeats (a token that keeps saying no) must not leave a private key without its public key either.
    {"DeleteContainerObjects", kUser,
     [](const Fault*) {
         TokenContext c;
         if (OpenLoggedIn(c)) {
             DeleteContainerObjects(c, u"{pair-A}", ObjectKinds{});
         }
         ClearCertificateTable();
         return Outcome{};
     },
     true, true},
    {"ImportPfxToToken", kUser,
     [](const Fault*) {
         std::string text;
         std::uint32_t code = 0;
         // It gets no context, only the PIN and the file, so unlike the rows around it this one
         // opens no session first.
         const bool imported =
             ImportPfxToToken(text, code, U16(kUserPin), g_bench->File("c.pfx"), U16(kPfxPassword));
         Outcome outcome = Reported(imported);
         // A failure has to give both a text and a code. A text with code 0 is a problem just as
         // an empty text with code 5 is.
         if (!imported && (text.empty() || code == 0)) {
             outcome.problem = "a failed import named no step (\"" + text + "\")";
         }
         return outcome;
     }},
    {"InstallCertificateFile", kUser,
     [](const Fault*) {
         TokenContext c;
         // b.cer is made for pool key 1, the key in "{keys-B}", which has no certificate yet. The
         // installation therefore has a key pair to match.
         return Reported(OpenLoggedIn(c) &&
                         InstallCertificateFile(g_bench->File("b.cer"), c) == kInstallAccepted);
     }},
    {"AttachCertificate", kUser, // replaces the certificate of {pair-A}
     [](const Fault*) {
         TokenProvider provider;
         KeyContainer container;
         ContainerKey key;
         const testpki::Bytes der =
             testpki::Der(testpki::MakeCertificate(testpki::PoolRsaKey(0).get(), "Alpha renewed").get());
         return Reported(OpenContainer(provider, "{pair-A}", container) &&
                         provider.GetKey(container, AT_KEYEXCHANGE, key) == kCspOk &&
                         provider.AttachCertificate(key, g_bench->alphaRenewed) == kCspOk);
     }},
    {"ImportRsaKey", kUser,
     [](const Fault*) {
         TokenProvider provider;
         KeyContainer container;
         ContainerKey key;
         // Opens a new container instead of a named one, so OpenContainer does not fit here. Pool
         // key 3 is used by no other row, so the import cannot meet a copy of itself on the token.
         return Reported(provider.Open() == kCspOk && provider.PresentPin(U16(kUserPin)) == kCspOk &&
                         provider.OpenNewContainer(container) == kCspOk &&
                         provider.ImportRsaKey(container, Material(testpki::PoolRsaKey(3).get()), "Imported",
                                               key) == kCspOk);
     }},
    {"GenerateKeyAndRequest", kUser,
     [](const Fault*) {
         const std::string path = g_bench->File("gen.csr");
         std::filesystem::remove(path);
         TokenProvider provider;
         KeyRequest request;
         // The name has letters outside ASCII and the subject also carries a tax code, so the
         // request is built from more than the plain common name that the gen_csr row uses.
         request.subject.commonName = "Nguyễn Văn Gen";
         request.subject.idKind = SubjectIdKind::TaxCode;
         request.subject.idValue = "0101234567";
         request.path = path;
         KeyRequestResult result;
         return RequestWritten(provider.Open() == kCspOk && provider.PresentPin(U16(kUserPin)) == kCspOk &&
                                   GenerateKeyAndRequest(provider, request, result) == kCspOk,
                               path);
     }},
    {"DestroyKey", kUser,
     [](const Fault*) {
         TokenProvider provider;
         KeyContainer container;
         ContainerKey key;
         // "{keys-B}" holds a private and a public key object, which is why this row is marked as
         // removing several.
         return Reported(OpenContainer(provider, "{keys-B}", container) &&
                         provider.GetKey(container, AT_KEYEXCHANGE, key) == kCspOk &&
                         provider.DestroyKey(key) == kCspOk);
     },
     true},
};

// ---- ixa-admin ----

// Runs an ixa-admin command in this process as its main() does, with the secrets in the environment.
// A failure must end in one of the documented failure statuses (1 refused, 3 no token, 4 file), never
// in a crash or a usage error.
Outcome Admin(const char* name, std::map<std::string, std::string> options,
              std::vector<std::string> positional = {}, bool yes = false,
              const std::map<std::string, std::string>& secrets = {}) {
    // Every variable is set again on each call, with overwriting on, because the environment lasts
    // for the whole process. After the init row has put kNewPin into IXA_PIN, the next command
    // gets kUserPin back here. The caller's `secrets` must be applied after these defaults, or
    // they would be lost.
    setenv("IXA_PIN", kUserPin, 1);
    setenv("IXA_SO_PIN", kSoPin, 1);
    setenv("IXA_NEW_PIN", kNewPin, 1);
    setenv("IXA_NEW_SO_PIN", kNewSoPin, 1);
    setenv("IXA_PFX_PASSWORD", kPfxPassword, 1);
    for (const auto& [name, value] : secrets) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    cli::Arguments args;
    args.options = std::move(options);
    args.positional = std::move(positional);
    args.yes = yes;
    // Commands report failure by throwing, so a run that returns normally keeps this status and
    // counts as success.
    int exit = cli::kExitOk;
    std::string message;
    const std::streambuf* out = std::cout.rdbuf();
    std::ostringstream discarded;
    std::cout.rdbuf(discarded.rdbuf()); // export-cert without -o and the like write here
    try {
        for (const cli::Command& command : cli::Commands()) {
            if (std::string(command.name) == name) {
                cli::Value report;
                command.run(args, report);
            }
        }
    } catch (const cli::CommandError& error) {
        exit = error.exitCode;
        message = error.message;
    } catch (const std::exception& e) {
        // Any other standard exception counts as a refusal, with its own text as the message.
        exit = cli::kExitRefused;
        message = e.what();
    }
    std::cout.rdbuf(const_cast<std::streambuf*>(out));
    Outcome outcome{exit == cli::kExitOk, {}};
    // Two separate checks. A status outside the four is a problem whatever the message says; an
    // accepted failure status, such as kExitNoToken, is still a problem when its message is empty.
    if (exit != cli::kExitOk && exit != cli::kExitRefused && exit != cli::kExitNoToken &&
        exit != cli::kExitFile) {
        outcome.problem = "exit status " + std::to_string(exit) + " (" + message + ")";
    } else if (exit != cli::kExitOk && message.empty()) {
        outcome.problem = "a failure without a message";
    }
    return outcome;
}

// The usual token, and containers that are not whole: a second copy of Alpha's certificate, a public key
// without its private key, and a certificate whose key is gone. What `check --repair` removes.
void PrepareBrokenToken() {
    // PrepareToken ends with the middleware finalised, so its session is gone and this function
    // has to open and log in again before it adds objects.
    PrepareToken();
    TokenContext filler;
    ASSERT_EQ(OpenTokenSession(filler), kSessionOpen);
    ASSERT_EQ(LoginUser(filler, U16(kUserPin)), kStatusOk);
    CK_FUNCTION_LIST* f = filler.functionList;
    // The same bytes go into the same container a second time, which makes an exact duplicate of
    // the certificate PrepareToken stored.
    ASSERT_EQ(testpki::PutCertificate(f, filler.session, g_bench->alpha, testpki::DerName({{"CN", "Alpha"}}),
                                      "{pair-A}", "Alpha"),
              CKR_OK);
    testpki::KeyPtr d = testpki::PoolRsaKey(4);
    testpki::KeyObjects lone;
    lone.container = "{lone-D}";
    // Leaves out the private half, so only the public key object is written.
    lone.privateKey = false;
    ASSERT_EQ(testpki::PutRsaKey(f, filler.session, d.get(), lone), CKR_OK);
    ASSERT_EQ(testpki::PutCertificate(f, filler.session, g_bench->orphan,
                                      testpki::DerName({{"CN", "Orphan"}}), "{orphan-E}"),
              CKR_OK);
    g_bench->env.functions()->C_Finalize(nullptr);
}

// Every ixa-admin command that reaches the token. A new command is one more row.
const Row kAdminCommands[] = {
    {"info", kUser, [](const Fault*) { return Admin("info", {}); }},
    {"change_pin", {{kUserPin, kNewPin}, {}}, [](const Fault*) { return Admin("change-pin", {}); }},
    {"change_so_pin",
     {{kUserPin}, {kSoPin, kNewSoPin}},
     [](const Fault*) { return Admin("change-so-pin", {}); }},
    {"unblock", {{kUserPin, kNewPin}, {kSoPin}}, [](const Fault*) { return Admin("unblock", {}); }},
    {"init",
     {{kUserPin, kNewPin}, {kSoPin, kNewSoPin}},
     [](const Fault*) {
         // init takes the PINs it sets from the variables of the current ones.
         return Admin("init", {{"--label", "Fresh"}}, {}, true,
                      {{"IXA_PIN", kNewPin}, {"IXA_SO_PIN", kNewSoPin}});
     }},
    {"rename", kUser, [](const Fault*) { return Admin("rename", {}, {"Renamed"}); }},
    {"list", kUser, [](const Fault*) { return Admin("list", {}); }},
    {"show_cert", kUser,
     [](const Fault*) {
         return Admin("show-cert", {{"--container", "{pair-A}"}});
     }},
    {"export_cert", kUser,
     [](const Fault*) {
         return Admin("export-cert", {{"--container", "{pair-A}"}, {"-o", g_bench->File("out.cer")}});
     }},
    {"install_cert", kUser, [](const Fault*) { return Admin("install-cert", {}, {g_bench->File("b.cer")}); }},
    {"import_pfx", kUser, [](const Fault*) { return Admin("import-pfx", {}, {g_bench->File("c.pfx")}); }},
    {"delete", kUser,
     [](const Fault*) {
         return Admin("delete", {{"--container", "{pair-A}"}});
     },
     true, true},
    // The repair removes one object per call, certificates first: any failure may leave part of them
    // gone, never a private key without its public key.
    {"check_repair", kUser,
     [](const Fault*) {
         return Admin("check", {{"--repair", ""}}, {}, true);
     },
     true, true, PrepareBrokenToken},
    {"gen_csr", kUser,
     [](const Fault*) {
         const std::string path = g_bench->File("admin.csr");
         std::filesystem::remove(path);
         Outcome outcome = Admin("gen-csr", {{"--cn", "Gen"}, {"--out", path}});
         // A problem Admin already found is kept, since it says more than the file check would.
         // Reading `*outcome.succeeded` is valid because Admin sets it on every path that returns.
         if (outcome.problem.empty()) {
             outcome.problem = RequestWritten(*outcome.succeeded, path).problem;
         }
         return outcome;
     }},
};

// Runs each row of both tables through the fault matrix. GoogleTest treats each instantiation
// below as a suite of its own, so the bench is made before the first row of a table and deleted
// after its last, and the two tables share no files or certificates.
class TokenFaultMatrix : public ::testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() {
        g_bench = new Bench;
        testpki::KeyPtr b = testpki::PoolRsaKey(1);
        testpki::WriteFile(g_bench->File("b.cer"),
                           testpki::Der(testpki::MakeCertificate(b.get(), "Beta").get()));
        // Pool key 2 is on neither prepared token, so importing this file brings a new key pair
        // along with its certificate.
        testpki::KeyPtr c = testpki::PoolRsaKey(2);
        testpki::WriteFile(g_bench->File("c.pfx"),
                           testpki::Pkcs12(c.get(), testpki::MakeCertificate(c.get(), "Gamma").get(), {},
                                           kPfxPassword, "Gamma key"));
    }
    static void TearDownTestSuite() {
        delete g_bench;
        g_bench = nullptr;
    }
};

TEST_P(TokenFaultMatrix, EveryFailingCallLeavesTheTokenWholeAndUntouchedOrDone) {
    const Row& row = GetParam();
    faultmatrix::Matrix matrix(g_bench->env);
    // The arguments are filled by position: name, PINs, the step that makes the token, the
    // operation, one left at its default, then the row's two flags. The lambdas hold `row` by
    // reference, which is fine because GoogleTest keeps the parameter alive for the whole test.
    const faultmatrix::Figures figures = matrix.Run({row.name,
                                                     row.pins,
                                                     [&row] { row.prepare(); },
                                                     [&row](const Fault* fault) { return row.run(fault); },
                                                     {},
                                                     row.removesSeveral,
                                                     row.repeatingFaults});
    EXPECT_TRUE(figures.problems.empty()) << figures.Report();
    // Puts the number of cases into the test report, where a sudden drop shows that an operation
    // is making fewer calls. RecordProperty takes an int or a string, hence the cast.
    RecordProperty("cases", static_cast<int>(figures.cases));
}

// GoogleTest accepts only letters, digits and underscores here, and names must be unique within a
// table. That is why the admin rows are called "change_pin" while the command they run is
// "change-pin".
std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Operations, TokenFaultMatrix, ::testing::ValuesIn(kOperations), RowName);
INSTANTIATE_TEST_SUITE_P(AdminCommands, TokenFaultMatrix, ::testing::ValuesIn(kAdminCommands), RowName);

} // namespace
