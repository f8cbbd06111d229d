// The software token killed with SIGKILL at random moments while it writes: a forked writer streams PIN
// changes, object creations, PFX-like imports (a private key, its public key and a certificate) and
// deletions into one token, and reports each write it has begun and each the module acknowledged on a
// pipe. After each kill the token is opened afresh and must hold every acknowledged write, and of the
// one write in flight either the old or the new state.
//
// IXA_KILL_ROUNDS (default 1000) sets the number of kills, IXA_KILL_SEED the seed (default: the time;
// it is printed so a failure can be replayed).
//
// The second writer is ixa-admin itself, run as a child process doing import-pfx, delete, install-cert
// (a replacing certificate among them) and gen-csr, killed at random moments. After each kill the token
// is read afresh: no private key may be without its public key and no certificate without its key,
// `ixa-admin check` must name exactly what is there, and `check --repair` or the interrupted command
// run again must leave every container whole and without duplicates. IXA_ADMIN_KILLS (default 100)
// sets its kills, IXA_ADMIN_KILL_SEED its seed (default fixed, so CI runs the same plan of kills).
#include "admin/container_check.h"
#include "tests/support/test_pki.h"
#include "tests/support/token_environment.h"
#include "token/context.h"
#include "token/operations.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kPins[2][8] = {"2468-A", "1357-B"};
constexpr std::size_t kKeepObjects = 24; // older objects are deleted, so the file stays small

unsigned long Setting(const char* name, unsigned long fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoul(value, nullptr, 10) : fallback;
}

// What the token must hold, from the acknowledged writes.
struct Model {
    std::string pin = kPins[0];
    std::deque<std::string> objects; // labels, oldest first
    unsigned long round = 0;         // labels are "o<round>-<step>", unique over the run
};

// One journal line: "B" (begun) or "A" (acknowledged), the kind and its argument.
struct Entry {
    char phase = 0;
    std::string kind;
    std::string arg;
};

void Journal(int fd, char phase, const std::string& kind, const std::string& arg) {
    const std::string line = std::string(1, phase) + " " + kind + " " + arg + "\n";
    // One write(2) of a short line into a pipe is atomic: a kill never leaves half a line.
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        _exit(4);
    }
}

CK_RV CreateData(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const std::string& label) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::string value = "value of " + label;
    return testpki::CreateObject(f, session,
                                 {{CKA_CLASS, &cls, sizeof cls},
                                  {CKA_TOKEN, &yes, sizeof yes},
                                  {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                  {CKA_VALUE, value.data(), value.size()}});
}

CK_OBJECT_HANDLE FindByLabel(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const std::string& label) {
    CK_ATTRIBUTE match{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG found = 0;
    if (f->C_FindObjectsInit(session, &match, 1) != CKR_OK) {
        return 0;
    }
    f->C_FindObjects(session, &handle, 1, &found);
    f->C_FindObjectsFinal(session);
    return found == 1 ? handle : 0;
}

// The writer: runs until it is killed. Exit codes tell why it stopped on its own.
[[noreturn]] void Writer(CK_FUNCTION_LIST* f, Model model, int journal, EVP_PKEY* key,
                         const testpki::Bytes& cert) {
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_SESSION_HANDLE session = 0;
    if (f->C_Initialize(nullptr) != CKR_OK || f->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK ||
        count != 1 ||
        f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK ||
        f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(model.pin.data()), model.pin.size()) !=
            CKR_OK) {
        _exit(3);
    }
    Journal(journal, 'R', "ready", "-");
    for (unsigned long step = 0;; ++step) {
        const std::string label = "o" + std::to_string(model.round) + "-" + std::to_string(step);
        switch (step % 4) {
        case 0: {
            std::string next = model.pin == kPins[0] ? kPins[1] : kPins[0];
            Journal(journal, 'B', "pin", next);
            if (f->C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR*>(model.pin.data()), model.pin.size(),
                            reinterpret_cast<CK_UTF8CHAR*>(next.data()), next.size()) != CKR_OK) {
                _exit(5);
            }
            Journal(journal, 'A', "pin", next);
            model.pin = next;
            break;
        }
        case 1:
            Journal(journal, 'B', "add", label);
            if (CreateData(f, session, label) != CKR_OK) {
                _exit(6);
            }
            Journal(journal, 'A', "add", label);
            model.objects.push_back(label);
            break;
        case 2: {
            // An import as the provider writes it: the public key, its private key, the certificate.
            testpki::KeyObjects options;
            options.container = label;
            options.label = label + "-pub";
            options.privateKey = false;
            Journal(journal, 'B', "add", label + "-pub");
            if (testpki::PutRsaKey(f, session, key, options) != CKR_OK) {
                _exit(7);
            }
            Journal(journal, 'A', "add", label + "-pub");
            options.label = label + "-key";
            options.privateKey = true;
            options.publicKey = false;
            Journal(journal, 'B', "add", label + "-key");
            if (testpki::PutRsaKey(f, session, key, options) != CKR_OK) {
                _exit(7);
            }
            Journal(journal, 'A', "add", label + "-key");
            Journal(journal, 'B', "add", label + "-cert");
            if (testpki::PutCertificate(f, session, cert, testpki::DerName({{"CN", label}}), label,
                                        label + "-cert") != CKR_OK) {
                _exit(8);
            }
            Journal(journal, 'A', "add", label + "-cert");
            for (const char* part : {"-pub", "-key", "-cert"}) {
                model.objects.push_back(label + part);
            }
            break;
        }
        default:
            while (model.objects.size() > kKeepObjects) {
                const std::string gone = model.objects.front();
                Journal(journal, 'B', "del", gone);
                const CK_OBJECT_HANDLE handle = FindByLabel(f, session, gone);
                if (handle == 0 || f->C_DestroyObject(session, handle) != CKR_OK) {
                    _exit(9);
                }
                Journal(journal, 'A', "del", gone);
                model.objects.pop_front();
            }
        }
    }
}

// Reads until the writer says it is ready (or is gone); returns what it read.
std::string AwaitReady(int fd) {
    std::string text;
    char c = 0;
    while (text.find("R ready") == std::string::npos && read(fd, &c, 1) == 1) {
        text += c;
    }
    return text;
}

std::vector<Entry> ReadJournal(int fd, std::string text) {
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<Entry> entries;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        Entry entry;
        std::istringstream words(line);
        words >> entry.phase >> entry.kind >> entry.arg;
        if (entry.phase == 'A' || entry.phase == 'B') {
            entries.push_back(entry);
        }
    }
    return entries;
}

// The labels of every token object, read on a fresh initialisation with the PIN that logs in.
struct Observed {
    std::string problem;
    std::string pin;
    std::multiset<std::string> labels;
};

Observed Read(CK_FUNCTION_LIST* f, const std::vector<std::string>& pins) {
    Observed seen;
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_SESSION_HANDLE session = 0;
    if (f->C_Initialize(nullptr) != CKR_OK) {
        seen.problem = "C_Initialize failed";
        return seen;
    }
    CK_TOKEN_INFO info{};
    if (f->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1 ||
        f->C_GetTokenInfo(slot, &info) != CKR_OK ||
        f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK) {
        seen.problem = "the token does not open";
        f->C_Finalize(nullptr);
        return seen;
    }
    for (std::string pin : pins) {
        if (f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()) == CKR_OK) {
            seen.pin = pin;
            break;
        }
    }
    if (seen.pin.empty()) {
        seen.problem = "no PIN logs in";
    }
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE onToken{CKA_TOKEN, &yes, sizeof yes};
    std::vector<CK_OBJECT_HANDLE> handles(256);
    CK_ULONG found = 0;
    if (f->C_FindObjectsInit(session, &onToken, 1) == CKR_OK) {
        f->C_FindObjects(session, handles.data(), handles.size(), &found);
        f->C_FindObjectsFinal(session);
    }
    for (CK_ULONG i = 0; i < found; ++i) {
        const testpki::Bytes label = testpki::ReadAttribute(f, session, handles[i], CKA_LABEL);
        seen.labels.insert(std::string(label.begin(), label.end()));
    }
    f->C_Finalize(nullptr);
    return seen;
}

TEST(KillStreamTest, EveryKillLeavesAcknowledgedWritesAndWholeOnesInFlight) {
    const unsigned long rounds = Setting("IXA_KILL_ROUNDS", 1000);
    const unsigned long seed =
        Setting("IXA_KILL_SEED",
                static_cast<unsigned long>(std::chrono::system_clock::now().time_since_epoch().count()));
    std::printf("kill -9 stream: %lu rounds, seed %lu (IXA_KILL_SEED replays it)\n", rounds, seed);
    std::mt19937_64 random(seed);

    testsupport::SoftTokenEnvironment env;
    softtoken::NewTokenSettings settings;
    settings.soPin = "So-Pin#2468";
    settings.userPin = kPins[0];
    settings.userMaxTries = 50;
    settings.publicMemory = settings.privateMemory = 4 << 20;
    env.createToken(settings);
    CK_FUNCTION_LIST* f = env.functions();
    ASSERT_NE(f, nullptr);
    f->C_Finalize(nullptr);

    testpki::KeyPtr key = testpki::PoolRsaKey(0);
    const testpki::Bytes cert = testpki::Der(testpki::MakeCertificate(key.get(), "Stream").get());

    Model model;
    unsigned long acknowledged = 0, inFlightNew = 0, writerStops = 0;
    std::vector<std::string> failures;
    for (unsigned long round = 0; round < rounds && failures.size() < 5; ++round) {
        env.wrap().clearLog();
        model.round = round;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            Writer(f, model, fds[1], key.get(), cert);
        }
        close(fds[1]);
        // Most kills land among the writes, once the writer has started; one in eight during its start.
        std::string early;
        if (random() % 8 != 0) {
            early = AwaitReady(fds[0]);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        const std::vector<Entry> journal = ReadJournal(fds[0], early);
        close(fds[0]);
        if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
            ++writerStops;
            failures.push_back("round " + std::to_string(round) + ": the writer stopped by itself, status " +
                               std::to_string(status));
            continue;
        }

        // The model after every acknowledged write, and the write still in flight.
        const Entry* inFlight = nullptr;
        for (const Entry& entry : journal) {
            if (entry.phase == 'B') {
                inFlight = &entry;
                continue;
            }
            inFlight = nullptr;
            ++acknowledged;
            if (entry.kind == "pin") {
                model.pin = entry.arg;
            } else if (entry.kind == "add") {
                model.objects.push_back(entry.arg);
            } else {
                std::erase(model.objects, entry.arg);
            }
        }
        std::vector<std::string> pins = {model.pin};
        if (inFlight != nullptr && inFlight->kind == "pin") {
            pins.push_back(inFlight->arg);
        }
        const Observed seen = Read(f, pins);
        const std::multiset<std::string> expected(model.objects.begin(), model.objects.end());
        std::multiset<std::string> withNew = expected;
        if (inFlight != nullptr && inFlight->kind == "add") {
            withNew.insert(inFlight->arg);
        } else if (inFlight != nullptr && inFlight->kind == "del") {
            withNew.erase(inFlight->arg);
        }
        std::string problem = seen.problem;
        if (problem.empty() && seen.labels != expected && seen.labels != withNew) {
            problem = "the objects are neither before nor after the write in flight";
        }
        if (!problem.empty()) {
            failures.push_back("round " + std::to_string(round) + ": " + problem);
            continue;
        }
        // What the write in flight left is the state from now on.
        if (seen.labels == withNew && seen.labels != expected) {
            ++inFlightNew;
            if (inFlight->kind == "add") {
                model.objects.push_back(inFlight->arg);
            } else {
                std::erase(model.objects, inFlight->arg);
            }
        }
        if (seen.pin != model.pin) {
            ++inFlightNew;
            model.pin = seen.pin;
        }
    }
    std::printf("kill -9 stream: %lu kills, %lu writes acknowledged, %lu writes in flight found done, "
                "%zu failures\n",
                rounds, acknowledged, inFlightNew, failures.size());
    RecordProperty("writes_acknowledged", static_cast<int>(acknowledged));
    for (const std::string& failure : failures) {
        ADD_FAILURE() << failure;
    }
    EXPECT_EQ(writerStops, 0u);
}

// ---- ixa-admin as the writer ----

constexpr char kAdminPin[] = "2468-A";
constexpr char kPfxPassword[] = "kill-pass";

// One command of ixa-admin, as arguments after the program's name.
using Command = std::vector<std::string>;

// Runs ixa-admin; kills it after `killAfter` when given, unless it ended before. Returns the exit status,
// or -SIGKILL; `took`, when given, receives how long it ran.
int RunAdmin(const Command& args, std::optional<std::chrono::microseconds> killAfter = std::nullopt,
             const std::string& output = {}, std::chrono::microseconds* took = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        const int out = output.empty() ? null : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        setenv("IXA_PIN", kAdminPin, 1);
        setenv("IXA_PFX_PASSWORD", kPfxPassword, 1);
        std::vector<char*> argv = {const_cast<char*>(IXA_ADMIN_PATH)};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(IXA_ADMIN_PATH, argv.data());
        _exit(127);
    }
    int status = 0;
    pid_t ended = 0;
    if (killAfter) {
        const auto deadline = start + *killAfter;
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (ended == 0) {
            kill(child, SIGKILL);
        }
    }
    if (ended == 0) {
        waitpid(child, &status, 0);
    }
    if (took != nullptr) {
        *took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The token as a fresh process sees it: its objects and what the check finds in them.
struct TokenState {
    std::string problem;
    std::vector<ContainerObject> objects;
    std::vector<ContainerFinding> findings;
};

TokenState ReadToken() {
    TokenState state;
    TokenContext context;
    if (OpenTokenSession(context) != kSessionOpen) {
        state.problem = "the token does not open";
        return state;
    }
    if (LoginUser(context, std::u16string(kAdminPin, kAdminPin + std::strlen(kAdminPin))) != kStatusOk) {
        state.problem = "the PIN does not log in";
    } else if (auto objects = ReadContainerObjects(context)) {
        state.objects = std::move(*objects);
        state.findings = CheckContainerObjects(state.objects);
    } else {
        state.problem = "the objects cannot be read";
    }
    // Finalised, so the next read starts from the token's files as the child left them.
    CloseMiddleware(context);
    return state;
}

std::string Words(const std::vector<ContainerFinding>& findings) {
    std::string words;
    for (const ContainerFinding& finding : findings) {
        words += std::string(words.empty() ? "" : " ") + ContainerFaultWord(finding.fault);
    }
    return words;
}

// A container holding more than one object of a class, or a key found in more than one container.
std::string Duplicates(const TokenState& state) {
    std::map<std::pair<std::string, ContainerPart>, int> perContainer;
    std::map<std::vector<std::uint8_t>, std::set<std::string>> containersOfKey;
    for (const ContainerObject& object : state.objects) {
        if (++perContainer[{object.container, object.part}] > 1) {
            return "two objects of one class in " + object.container;
        }
        if (object.part == ContainerPart::kPrivateKey) {
            containersOfKey[object.modulus].insert(object.container);
        }
    }
    for (const auto& [modulus, containers] : containersOfKey) {
        if (containers.size() > 1) {
            return "one key in " + std::to_string(containers.size()) + " containers";
        }
    }
    return {};
}

std::set<std::string> Containers(const TokenState& state) {
    std::set<std::string> names;
    for (const ContainerObject& object : state.objects) {
        names.insert(object.container);
    }
    return names;
}

// What `check --json` names: its exit status and its problem words, in its order.
std::string CheckWords(const std::string& folder) {
    const std::string out = folder + "/check.json";
    const int status = RunAdmin({"--json", "check"}, std::nullopt, out);
    std::ifstream file(out);
    const std::string json((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string words;
    constexpr std::string_view kKey = "\"problem\":\"";
    for (std::size_t at = json.find(kKey); at != std::string::npos; at = json.find(kKey, at + 1)) {
        const std::size_t from = at + kKey.size();
        words += (words.empty() ? "" : " ") + json.substr(from, json.find('"', from) - from);
    }
    return std::to_string(status) + " " + words;
}

TEST(KillStreamTest, IxaAdminKilledAtRandomLeavesStatesCheckNamesAndRepairs) {
    const unsigned long target = Setting("IXA_ADMIN_KILLS", 100);
    const unsigned long seed = Setting("IXA_ADMIN_KILL_SEED", 20240923);
    std::printf("ixa-admin kill -9 stream: %lu kills, seed %lu (IXA_ADMIN_KILL_SEED replays the plan)\n",
                target, seed);
    std::mt19937_64 random(seed);

    testsupport::SoftTokenEnvironment env;
    softtoken::NewTokenSettings settings;
    settings.soPin = "So-Pin#2468";
    settings.userPin = kAdminPin;
    settings.userMaxTries = 50;
    settings.publicMemory = settings.privateMemory = 4 << 20;
    env.createToken(settings);
    env.functions()->C_Finalize(nullptr);

    testsupport::TempDirectory files;
    const std::string dir = files.path();
    testpki::KeyPtr a = testpki::PoolRsaKey(0);
    testpki::KeyPtr b = testpki::PoolRsaKey(1);
    testpki::CertOptions renewal;
    renewal.subject = {{"CN", "Kill A renewed"}};
    renewal.serial = 2;
    testpki::WriteFile(
        dir + "/a.pfx",
        testpki::Pkcs12(a.get(), testpki::MakeCertificate(a.get(), "Kill A").get(), {}, kPfxPassword));
    testpki::WriteFile(
        dir + "/b.pfx",
        testpki::Pkcs12(b.get(), testpki::MakeCertificate(b.get(), "Kill B").get(), {}, kPfxPassword));
    testpki::WriteFile(dir + "/a-renewed.cer",
                       testpki::Der(testpki::MakeCertificate(a.get(), renewal).get()));
    const std::string request = dir + "/k.csr";
    const testpki::Bytes modulusA = testpki::Modulus(a.get());

    // Each kind of command, and how long it runs unhindered: a kill lands anywhere in that time.
    enum Kind { kImportA, kImportB, kInstall, kDelete, kGenCsr, kGenCsrContainer, kKinds };
    const char* const kNames[kKinds] = {"import-pfx", "import-pfx", "install-cert",
                                        "delete",     "gen-csr",    "gen-csr --container"};
    std::map<std::string, unsigned long> kills, statesSeen;
    std::vector<std::string> failures;
    std::chrono::microseconds length[kKinds] = {};

    // The command of a kind on the token as it is; empty when the token offers nothing for it.
    const auto commandOf = [&](int kind, const TokenState& state) -> Command {
        std::vector<std::string> keysOnly;
        const std::set<std::string> names = Containers(state);
        const std::vector<std::string> all(names.begin(), names.end());
        bool keyA = false;
        for (const ContainerObject& o : state.objects) {
            keyA = keyA || (o.part == ContainerPart::kPrivateKey && SameKeyNumber(o.modulus, modulusA));
        }
        for (const std::string& name : all) {
            bool cert = false, key = false;
            for (const ContainerObject& o : state.objects) {
                cert = cert || (o.container == name && o.part == ContainerPart::kCertificate);
                key = key || (o.container == name && o.part == ContainerPart::kPrivateKey);
            }
            if (key && !cert) {
                keysOnly.push_back(name);
            }
        }
        switch (kind) {
        case kImportA:
            return {"import-pfx", dir + "/a.pfx"};
        case kImportB:
            return {"import-pfx", dir + "/b.pfx"};
        case kInstall:
            // A certificate for the key of a.pfx, which replaces the one the import attached.
            return keyA ? Command{"install-cert", dir + "/a-renewed.cer"} : Command{};
        case kDelete:
            return all.empty() ? Command{} : Command{"delete", "--container", all[random() % all.size()]};
        case kGenCsr:
            return {"gen-csr", "--cn", "Kill", "--out", request};
        default:
            return keysOnly.empty() ? Command{}
                                    : Command{"gen-csr", "--container", keysOnly[random() % keysOnly.size()],
                                              "--cn",    "Kill again",  "--out",
                                              request};
        }
    };
    const auto stray = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().filename().string().starts_with(".k.csr.")) {
                return true;
            }
        }
        return false;
    };

    TokenState before = ReadToken();
    // A command that ends before its moment is not killed: the rounds go on until the kills are made (a
    // command that always ended first would stop the loop at four rounds per kill).
    unsigned long total = 0;
    unsigned long round = 0;
    for (; total < target && round < 4 * target && failures.size() < 5; ++round) {
        // Containers never pile up: one in three rounds deletes while there are more than four.
        int kind = static_cast<int>(random() % kKinds);
        if (Containers(before).size() > 4 && random() % 3 == 0) {
            kind = kDelete;
        }
        Command command = commandOf(kind, before);
        if (command.empty()) {
            kind = kImportA;
            command = commandOf(kind, before);
        }
        if (length[kind].count() == 0) {
            // Timed once on a copy of the plan: a run to its end on the token as it is.
            const auto start = std::chrono::steady_clock::now();
            RunAdmin(command);
            length[kind] = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start);
            before = ReadToken();
            command = commandOf(kind, before);
            if (command.empty()) {
                continue;
            }
        }
        // Half the kills anywhere in the run, half in its last two fifths, where the token is written.
        const long long span = length[kind].count();
        const auto moment = std::chrono::microseconds(
            random() % 2 == 0 ? random() % (span * 11 / 10 + 1) : span * 3 / 5 + random() % (span / 2 + 1));
        std::chrono::microseconds took{};
        const int status = RunAdmin(command, moment, {}, &took);
        if (status == -SIGKILL) {
            ++kills[kNames[kind]];
            ++total;
        } else {
            // A run to its end: its length now, under whatever load the machine has, places the next kills.
            length[kind] = took;
        }

        const std::string where = "round " + std::to_string(round) + " (" + kNames[kind] + ", killed after " +
                                  std::to_string(moment.count()) + " us): ";
        const TokenState cut = ReadToken();
        if (!cut.problem.empty()) {
            failures.push_back(where + cut.problem);
            continue;
        }
        for (const ContainerFinding& finding : cut.findings) {
            if (finding.fault == ContainerFault::kLonePrivateKey ||
                finding.fault == ContainerFault::kCertificateWithoutKey) {
                failures.push_back(where + "the kill left " + ContainerFaultWord(finding.fault) + " in " +
                                   finding.container);
            }
        }
        if (status == -SIGKILL) {
            ++statesSeen[cut.findings.empty() ? "whole" : Words(cut.findings)];
        }
        const std::string expected = (cut.findings.empty() ? "0 " : "1 ") + Words(cut.findings);
        if (const std::string named = CheckWords(dir); named != expected) {
            failures.push_back(where + "check says \"" + named + "\", the token holds \"" + expected + "\"");
        }

        // Half the time the repair, half the time the interrupted command again, which completes it (a new
        // key's request is then made with --container for the container it left).
        int again = 0;
        if (round % 2 == 0 || kind == kGenCsr || kind == kGenCsrContainer) {
            // A repair that leaves every container whole exits 0.
            if (!cut.findings.empty() && (again = RunAdmin({"--yes", "check", "--repair"})) != 0) {
                failures.push_back(where + "check --repair exited " + std::to_string(again));
            }
            if (kind == kGenCsr || kind == kGenCsrContainer) {
                const TokenState repaired = ReadToken();
                Command renew = commandOf(kGenCsrContainer, repaired);
                if (!renew.empty() && (again = RunAdmin(renew)) != 0) {
                    failures.push_back(where + "gen-csr --container exited " + std::to_string(again));
                }
                if (stray()) {
                    failures.push_back(where + "a temporary request file stayed after a whole run");
                }
            }
        } else if (kind == kDelete && Containers(cut).count(command[2]) == 0) {
            again = 0; // the deletion was done: nothing to run again
        } else if ((again = RunAdmin(command)) != 0) {
            failures.push_back(where + "run again, it exited " + std::to_string(again));
        }
        const TokenState after = ReadToken();
        before = after;
        if (!after.problem.empty() || !after.findings.empty()) {
            failures.push_back(where + "afterwards the token holds \"" + after.problem +
                               Words(after.findings) + "\"");
        } else if (const std::string duplicate = Duplicates(after); !duplicate.empty()) {
            failures.push_back(where + "afterwards " + duplicate);
        }
    }

    std::string figures;
    for (const auto& [name, count] : kills) {
        figures += " " + name + "=" + std::to_string(count);
    }
    std::string seen;
    for (const auto& [state, count] : statesSeen) {
        seen += " [" + state + "]=" + std::to_string(count);
    }
    std::printf("ixa-admin kill -9 stream: %lu kills (%s ) in %lu rounds, states after a kill:%s; %zu failures\n",
                total, figures.c_str(), round, seen.c_str(), failures.size());
    RecordProperty("kills", static_cast<int>(total));
    for (const std::string& failure : failures) {
        ADD_FAILURE() << failure;
    }
}

} // namespace
