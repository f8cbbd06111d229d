// The software token killed with SIGKILL at random moments while it writes: a forked writer streams PIN
// changes, object creations, PFX-like imports (a private key, its public key and a certificate) and
// deletions into one token, and reports each write it has begun and each the module acknowledged on a
// pipe. After each kill the token is opened afresh and must hold every acknowledged write, and of the
// one write in flight either the old or the new state.
//
// IXA_KILL_ROUNDS (default 1000) sets the number of kills, IXA_KILL_SEED the seed (default: the time;
// it is printed so a failure can be replayed).
#include "tests/support/test_pki.h"
#include "tests/support/token_environment.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <gtest/gtest.h>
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
            // An import as the provider writes it: the private key, its public key, the certificate.
            testpki::KeyObjects options;
            options.container = label;
            options.label = label + "-key";
            options.publicKey = false;
            Journal(journal, 'B', "add", label + "-key");
            if (testpki::PutRsaKey(f, session, key, options) != CKR_OK) {
                _exit(7);
            }
            Journal(journal, 'A', "add", label + "-key");
            options.label = label + "-pub";
            options.privateKey = false;
            options.publicKey = true;
            Journal(journal, 'B', "add", label + "-pub");
            if (testpki::PutRsaKey(f, session, key, options) != CKR_OK) {
                _exit(7);
            }
            Journal(journal, 'A', "add", label + "-pub");
            Journal(journal, 'B', "add", label + "-cert");
            if (testpki::PutCertificate(f, session, cert, testpki::DerName({{"CN", label}}), label,
                                        label + "-cert") != CKR_OK) {
                _exit(8);
            }
            Journal(journal, 'A', "add", label + "-cert");
            for (const char* part : {"-key", "-pub", "-cert"}) {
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

} // namespace
