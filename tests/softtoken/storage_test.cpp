// The token files: what is in them, what happens when they are damaged, and several processes at once.
#include "softtoken/object_rules.h"
#include "softtoken/token.h"
#include "softtoken/token_file.h"
#include "tests/softtoken/module_fixture.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <random>
#include <signal.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace softtoken_test {
namespace {

// These tests put token files, the reader table and FIFOs into a temporary state on disk, then
// check how the PKCS#11 module and the administration library react. Module calls go through the
// function tables f and aux between initialize() and finalize(), while ListTokens, PlugToken and
// CreateToken are called directly on the same directory. Expectations cover both the returned
// codes and the bytes left on disk, so a test usually takes a copy of a file before the calls and
// compares it afterwards. Some tests fork child processes, which report back through their exit
// status or are killed while writing.
class StorageTest : public ModuleTest {
protected:
    // Rewrites a token file as someone who holds it could: any values, with a good checksum.
    void doctor(const std::string& path, const std::function<void(softtoken::TokenRecord&)>& change) {
        // The record goes through the library's own decoder and encoder, so the result is well
        // formed and only the values set by change are out of the ordinary. A journal beside the
        // file is not touched; callers doctor a token straight after creating it, before the
        // module has used it.
        const ByteVector file = readFile(path);
        softtoken::TokenRecord record =
            softtoken::DecodeTokenFile(softtoken::Bytes(file.begin(), file.end()));
        change(record);
        const softtoken::Bytes doctored = softtoken::EncodeTokenFile(record);
        writeFile(path, ByteVector(doctored.begin(), doctored.end()));
    }
};

// An empty needle counts as found in a non-empty haystack, because std::search then returns the
// beginning. Callers must pass something to look for.
bool Contains(const ByteVector& haystack, const ByteVector& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Takes the 16 bytes at offsets 8 to 23, so value must hold at least 24 bytes. A slice from the
// inside still matches when a stored form adds or drops leading bytes, which a comparison of the
// whole number would miss.
ByteVector Piece(const ByteVector& value) {
    return ByteVector(value.begin() + 8, value.begin() + 24);
}

// The tests with several processes store many certificates. In
// TwoProcessesWritingAtOnceLoseNothing a create refused for lack of memory would count as a
// failure of the child.
softtoken::NewTokenSettings RoomyTokenSettings() {
    softtoken::NewTokenSettings tokenSettings;
    tokenSettings.publicMemory = 1000000;
    return tokenSettings;
}

TEST_F(StorageTest, FilesAreTheOwnersAlone) {
    const std::string id = createToken();
    struct stat st {};
    ASSERT_EQ(0, stat(directory().c_str(), &st));
    // The mask drops the file type and keeps the nine permission bits. Comparing for equality
    // catches a bit too many as well as one too few.
    EXPECT_EQ(0700u, st.st_mode & 0777);
    for (const std::string& name : {id + ".token", std::string("readers")}) {
        ASSERT_EQ(0, stat((directory() + "/" + name).c_str(), &st)) << name;
        EXPECT_EQ(0600u, st.st_mode & 0777) << name;
    }
}

TEST_F(StorageTest, NothingOfAPrivateKeyOrPinIsInTheFile) {
    const std::string id = createToken();
    initialize();
    const CK_SESSION_HANDLE s = openSession();
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, kUserPin));
    // The private key and the public certificate go into the same token, so the searches below can
    // tell encrypted content from plain content.
    ASSERT_EQ(CKR_OK, create(s, PrivateKeyTemplate("secret key label", "secret container")));
    ASSERT_EQ(CKR_OK, create(s, CertificateTemplate("public cert label", "public container")));
    ASSERT_EQ(CKR_OK, setPin(s, kUserPin, "98765432"));
    finalize();

    // The file and the journal of changes beside it.
    ByteVector file = readFile(tokenPath(id));
    const ByteVector journal = readFile(directory() + "/" + id + ".journal");
    // Without this check an empty journal would let the searches pass while covering only part of
    // what was written.
    ASSERT_FALSE(journal.empty());
    file.insert(file.end(), journal.begin(), journal.end());
    const RsaKey& k = TestKey();
    // The modulus is on the list although it is a public number: as part of a private object it
    // must not be readable either.
    for (const ByteVector* part :
         {&k.modulus, &k.privateExponent, &k.prime1, &k.prime2, &k.exponent1, &k.exponent2, &k.coefficient}) {
        EXPECT_FALSE(Contains(file, Piece(*part)));
    }
    for (const std::string text : {"secret key label", "secret container", "98765432", kSoPin}) {
        EXPECT_FALSE(Contains(file, ByteVector(text.begin(), text.end()))) << text;
    }
    // Public objects are stored as they are.
    const std::string visible = "public cert label";
    // This also proves the method: if plain text could not be found by Contains at all, the checks
    // above would pass for nothing.
    EXPECT_TRUE(Contains(file, ByteVector(visible.begin(), visible.end())));
}

TEST_F(StorageTest, ObjectsAndCountersOutliveTheProcess) {
    createToken();
    initialize();
    CK_SESSION_HANDLE s = openSession();
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, kUserPin));
    ASSERT_EQ(CKR_OK, create(s, PrivateKeyTemplate("key", "c1")));
    // PKCS#11 refuses a second login while the user is logged in, so the wrong PIN would not be
    // tried without this logout.
    ASSERT_EQ(CKR_OK, f->C_Logout(s));
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, CKU_USER, "0000"));
    finalize();
    initialize();
    // The one wrong PIN took the count from 8 to 7. A count held only in memory would be back at 8
    // after the restart, giving unlimited guesses.
    EXPECT_EQ(7, counters().userTriesLeft);
    s = openSession(0, false);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, kUserPin));
    const auto keys = find(s);
    ASSERT_EQ(1u, keys.size());
    const ByteVector data = {9, 8, 7};
    // Finding the object shows only that its entry survived; a signature that verifies shows that
    // the private numbers came back intact.
    EXPECT_TRUE(VerifySignature(data, sign(s, keys[0], CKM_RSA_PKCS, data), false));
}

TEST_F(StorageTest, ADamagedFileIsReportedAndNeverWritten) {
    const std::string id = createToken();
    ByteVector file = readFile(tokenPath(id));
    // XOR with a non-zero value is sure to change the byte, for example 0x00 to 0x40 or 0x41 to
    // 0x01, and the file keeps its length. The damage is therefore visible only in the content.
    file[file.size() / 2] ^= 0x40;
    writeFile(tokenPath(id), file);
    initialize();

    // The reader still counts as holding a token, so a client gets an error about the token
    // instead of seeing an empty reader.
    EXPECT_EQ((std::vector<CK_SLOT_ID>{0}), slots(true));
    CK_TOKEN_INFO info{};
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, f->C_GetTokenInfo(0, &info));
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED,
              f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    // Setting the label is an operation that would write. It has to fail before it reaches the
    // file, which the comparison of bytes below confirms.
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, aux->E_SetTokenLabel(0, kSetLabelMode, nullptr, nullptr, "x"));
    PinCounters c{};
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, aux->E_GetPinCounters(0, &c));
    EXPECT_EQ(file, readFile(tokenPath(id)));

    const auto list = softtoken::ListTokens(directory());
    ASSERT_EQ(1u, list.size());
    EXPECT_NE(std::string::npos, list[0].problem.find("damaged")) << list[0].problem;
}

// Runs `call`; when it has not returned after a long while, it is stuck opening one of the FIFOs, which are
// then opened for writing now and then so that it ends and the test fails instead of hanging.
template <class F> auto WithoutHanging(F call, const std::vector<std::string>& fifos) {
    // The future of std::async waits for its thread when destroyed, so giving up after a timeout
    // would hang just the same. The blocked call has to be released before this function can
    // return.
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "blocked on a FIFO";
        while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            for (const std::string& fifo : fifos) {
                // With O_NONBLOCK, opening a FIFO for writing fails at once if nobody has it open
                // for reading, so this thread cannot get stuck too. When it succeeds, the waiting
                // open returns, and the close then gives the reader an end of file.
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    ::close(fd);
                }
            }
        }
    }
    // An exception thrown by call in the other thread is rethrown here, which is what lets a
    // caller wrap this function in EXPECT_THROW.
    return result.get();
}

// Anything but a regular file at a token's path is a token that cannot be used, and nothing blocks on it.
TEST_F(StorageTest, WhatIsNotARegularTokenFileIsAnUnusableToken) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;
    };
    // The target lies outside the token directory, so it is not listed as a token of its own. Its
    // content is valid, so a refusal can only be due to the link.
    const std::string elsewhere = directory() + "/../elsewhere.token";
    std::vector<Case> cases = {
        {"FIFO", [](const std::string& path) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); }},
        {"link to a good token file",
         [&](const std::string& path) { ASSERT_EQ(0, ::symlink(elsewhere.c_str(), path.c_str())); }},
        {"link to /dev/zero",
         [](const std::string& path) { ASSERT_EQ(0, ::symlink("/dev/zero", path.c_str())); }},
        {"directory", [](const std::string& path) { ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)); }},
    };
    if (::geteuid() != 0) { // root reads every file
        cases.push_back({"unreadable file", [](const std::string& path) {
                             // The mode applies to later opens; this descriptor may write even
                             // though the new file grants nobody any access.
                             const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0000);
                             ASSERT_GE(fd, 0);
                             ::close(fd);
                         }});
    }
    // The number of readers is set before the tokens are made, so that there is a reader for every
    // case: five, or four when running as root.
    setenv("IXA_SOFTTOKEN_SLOTS", std::to_string(cases.size()).c_str(), 1);
    std::vector<std::string> fifos;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string path = tokenPath(createToken());
        // The FIFO must stay the first case. Its path is recorded here for WithoutHanging, and its
        // still valid token file is copied to serve as the target of the link made in the next
        // round.
        if (i == 0) {
            writeFile(elsewhere, readFile(path));
            fifos.push_back(path);
        }
        // mkfifo, symlink and mkdir fail if the path exists, so the real token file has to go
        // first. The reader table keeps its entry for the token.
        ASSERT_EQ(0, ::unlink(path.c_str()));
        cases[i].make(path);
    }

    const auto list = WithoutHanging([&] { return softtoken::ListTokens(directory()); }, fifos);
    ASSERT_EQ(cases.size(), list.size());
    for (const auto& token : list) {
        EXPECT_FALSE(token.problem.empty()) << token.id;
    }
    // The function is called directly, not through initialize(), so that it can run under the time
    // limit. C_Finalize below is its counterpart.
    ASSERT_EQ(CKR_OK, WithoutHanging([&] { return f->C_Initialize(nullptr); }, fifos));
    for (CK_SLOT_ID slot = 0; slot < cases.size(); ++slot) {
        CK_SLOT_INFO slotInfo{};
        ASSERT_EQ(CKR_OK, f->C_GetSlotInfo(slot, &slotInfo));
        EXPECT_NE(0u, slotInfo.flags & CKF_TOKEN_PRESENT) << cases[slot].what;
        CK_TOKEN_INFO info{};
        EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, f->C_GetTokenInfo(slot, &info)) << cases[slot].what;
        PinCounters c{};
        EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, aux->E_GetPinCounters(slot, &c)) << cases[slot].what;
    }
    EXPECT_EQ(CKR_OK, f->C_Finalize(nullptr));
    struct stat st {};
    ASSERT_EQ(0, ::lstat(fifos.front().c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode)); // left as it is
}

TEST_F(StorageTest, AFifoAsTheReaderTableIsAnEmptyTable) {
    const std::string id = createToken();
    const std::string readers = directory() + "/readers";
    ASSERT_EQ(0, ::unlink(readers.c_str()));
    ASSERT_EQ(0, ::mkfifo(readers.c_str(), 0600));
    ASSERT_EQ(CKR_OK, WithoutHanging([&] { return f->C_Initialize(nullptr); }, {readers}));
    // A null list asks only for the number of slots, here those with a token present.
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_OK, f->C_GetSlotList(CK_TRUE, nullptr, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(CKR_OK, f->C_Finalize(nullptr));
    // Reading treats the FIFO as an empty table, but a change to the table is refused, so the FIFO
    // is not replaced by a new one.
    EXPECT_THROW(WithoutHanging([&] { softtoken::PlugToken(directory(), id); }, {readers}),
                 std::runtime_error);
}

// Builds the bare minimum of a stored object. It has no CKA_PRIVATE, and find counts it without a
// login. Going through doctor, it can carry uids that the module would not hand out itself.
softtoken::StoredObject DataObject(std::uint64_t uid) {
    softtoken::StoredObject object;
    object.uid = uid;
    object.attributes[CKA_CLASS] = softtoken::UlongValue(CKO_DATA);
    object.attributes[CKA_TOKEN] = softtoken::BoolValue(true);
    return object;
}

// Values that would stall every client, wrap a counter or hide an object make a token that cannot be used;
// nothing is written over them.
TEST_F(StorageTest, HostileValuesWithAGoodChecksumMakeAnUnusableToken) {
    struct Case {
        const char* what;
        std::function<void(softtoken::TokenRecord&)> change;
    };
    // The first two cases concern the cost of checking a PIN: scrypt needs 128 * N * r bytes, so N
    // = 2^20 with r = 8 takes 1 GiB. In the third, adding one to nextUid would wrap to 0.
    const Case cases[] = {
        {"PBKDF2 iterations 2^31-1",
         [](softtoken::TokenRecord& r) {
             r.user.cost = softtoken::KdfCost{softtoken::PinKdf::Pbkdf2Sha512, 0x7FFFFFFF, 0, 0, 0};
         }},
        {"scrypt of 1 GiB", [](softtoken::TokenRecord& r) { r.user.cost.n = std::uint64_t{1} << 20; }},
        {"nextUid 2^64-1", [](softtoken::TokenRecord& r) { r.nextUid = UINT64_MAX; }},
        {"two objects with one uid",
         [](softtoken::TokenRecord& r) {
             // nextUid is 2, which fits objects numbered 1, so the repeated uid is the only thing
             // wrong with this record.
             r.objects = {DataObject(1), DataObject(1)};
             r.nextUid = 2;
         }},
    };
    setenv("IXA_SOFTTOKEN_SLOTS", std::to_string(std::size(cases)).c_str(), 1);
    std::vector<ByteVector> files;
    for (const Case& c : cases) {
        const std::string path = tokenPath(createToken());
        doctor(path, c.change);
        // The copy is taken after the doctoring, so the comparison at the end is with the hostile
        // bytes, not with the token as created.
        files.push_back(readFile(path));
    }
    initialize();
    for (CK_SLOT_ID slot = 0; slot < std::size(cases); ++slot) {
        CK_TOKEN_INFO info{};
        // No PIN has been entered yet, so the values must be judged when the token is loaded,
        // before any costly hash is computed.
        EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, f->C_GetTokenInfo(slot, &info)) << cases[slot].what;
        CK_SESSION_HANDLE s = 0;
        EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED,
                  f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s))
            << cases[slot].what;
    }
    const auto list = softtoken::ListTokens(directory());
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_FALSE(list[i].problem.empty()) << list[i].id;
        // The list need not be in the order of creation, so the slot number picks the saved copy
        // that belongs to this token.
        EXPECT_EQ(files[static_cast<std::size_t>(list[i].slot)], readFile(tokenPath(list[i].id)))
            << list[i].id;
    }
}

// The last uid a token may give: the next object is refused, and the token stays as it was.
TEST_F(StorageTest, ATokenOutOfUidsRefusesNewObjectsAndStaysReadable) {
    const std::string path = tokenPath(createToken());
    doctor(path, [](softtoken::TokenRecord& r) {
        // The stored object has the highest uid below kFirstSessionUid and nextUid stands exactly
        // on that limit. This is the boundary that must still load, unlike nextUid 2^64-1 in the
        // test above.
        r.objects = {DataObject(softtoken::kFirstSessionUid - 1)};
        r.nextUid = softtoken::kFirstSessionUid;
    });
    const ByteVector before = readFile(path);
    initialize();
    const CK_SESSION_HANDLE s = openSession();
    EXPECT_EQ(CKR_DEVICE_MEMORY, create(s, CertificateTemplate("one too many", "c")));
    EXPECT_EQ(before, readFile(path));
    // The same create with the token flag off succeeds, so running out of token uids does not stop
    // session objects.
    EXPECT_EQ(CKR_OK, create(s, CertificateTemplate("session object", "c", false)));
    // The stored data object and the new session object make two. After the restart below only the
    // stored one is left.
    EXPECT_EQ(2u, find(s).size());
    finalize();
    initialize();
    EXPECT_EQ(1u, find(openSession()).size());
}

// A file of the first format: PBKDF2 PINs, made by an earlier build (user PIN 1234, SO PIN 87654321, a
// private and a public data object). It opens, and the first use of each PIN hashes it again with scrypt.
TEST_F(StorageTest, AFileOfTheFirstFormatOpensAndIsBroughtUpToDate) {
    const std::string id = "V1TOKEN";
    const ByteVector old = readFile(std::string(IXA_SOFTTOKEN_TEST_DATA) + "/V1TOKEN.token");
    // Guards the premise: with test data in a newer format the rest would pass without showing any
    // upgrade. Index 8 is the version byte.
    ASSERT_EQ(1, old.at(8));
    createToken(); // makes the directory
    writeFile(tokenPath(id), old);
    ASSERT_EQ(0, ::chmod(tokenPath(id).c_str(), 0600));
    // Slot 0 is taken by the token created above, so the old one goes into slot 1.
    softtoken::PlugToken(directory(), id, 1);
    initialize();
    EXPECT_EQ("Version 1", label(1));
    EXPECT_EQ(CKR_PIN_INCORRECT, login(openSession(1), CKU_USER, "0000"));
    // The wrong PIN is checked against the old PBKDF2 hash and takes the count from 5 to 4. The
    // correct login afterwards puts it back to 5, as the record shows further down.
    EXPECT_EQ(4, counters(1).userTriesLeft);
    CK_SESSION_HANDLE s = openSession(1);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, kUserPin));
    const auto secret = find(s, Template().text(CKA_LABEL, "secret"));
    ASSERT_EQ(1u, secret.size());
    const std::string text = "private data of a version 1 token";
    EXPECT_EQ(ByteVector(text.begin(), text.end()), attribute(s, secret[0], CKA_VALUE));
    // PKCS#11 does not let the security officer log in while the user is logged in.
    ASSERT_EQ(CKR_OK, f->C_Logout(s));
    // A PIN can be hashed anew only when it is known in clear, so the SO hash stays PBKDF2 until
    // this login.
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, kSoPin));
    finalize();

    const ByteVector now = readFile(tokenPath(id));
    EXPECT_EQ(softtoken::kTokenFileVersion, now.at(8));
    const softtoken::TokenFiles files = softtoken::ReadTokenFiles(directory(), id, false);
    const softtoken::TokenRecord& record = files.record->record();
    EXPECT_EQ(softtoken::PinKdf::Scrypt, record.user.cost.kdf);
    EXPECT_EQ(softtoken::PinKdf::Scrypt, record.so.cost.kdf);
    EXPECT_EQ(5, record.user.triesLeft);
    initialize();
    s = openSession(1);
    // This login is checked against the new scrypt hash, which proves that the upgrade kept the
    // PIN. Both data objects must be there as well.
    EXPECT_EQ(CKR_OK, login(s, CKU_USER, kUserPin));
    EXPECT_EQ(2u, find(s).size());
}

TEST_F(StorageTest, AFileOfAnotherVersionIsLeftAlone) {
    const std::string id = createToken();
    ByteVector file = readFile(tokenPath(id));
    // The checksum is not made again. The problem reported must still name the version and not
    // speak of damage.
    file[8] = 4; // the version follows the 8-byte magic
    writeFile(tokenPath(id), file);
    initialize();
    CK_TOKEN_INFO info{};
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, f->C_GetTokenInfo(0, &info));
    EXPECT_EQ(file, readFile(tokenPath(id)));
    const auto list = softtoken::ListTokens(directory());
    EXPECT_NE(std::string::npos, list.at(0).problem.find("version 4")) << list.at(0).problem;
}

TEST_F(StorageTest, DamageWhileASessionIsOpenEndsIt) {
    const std::string id = createToken();
    initialize();
    const CK_SESSION_HANDLE s = openSession();
    ByteVector file = readFile(tokenPath(id));
    // The file is cut short while the module is running, with no restart, so the next call on the
    // session has to notice the change by itself.
    file.resize(file.size() - 5);
    writeFile(tokenPath(id), file);
    CK_SESSION_INFO info{};
    // The first call after the damage reports that the session was closed and drops it, so the
    // same handle is unknown on the second call.
    EXPECT_EQ(CKR_SESSION_CLOSED, f->C_GetSessionInfo(s, &info));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(s, &info));
    EXPECT_EQ(file, readFile(tokenPath(id)));
}

TEST_F(StorageTest, ChangesByAnotherProcessAreSeen) {
    createToken();
    initialize();
    const CK_SESSION_HANDLE s = openSession();
    ASSERT_EQ(CKR_OK, create(s, CertificateTemplate("mine", "c1")));
    // The fork copies the initialised module and its open session into the child, which makes this
    // different from a process started afresh.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A forked child must initialise the module again, and may, without finalising it first.
        CK_ULONG n = 0;
        // Each comparison adds 1 when it fails. Test assertions in the child would not reach the
        // parent's result, so the sum travels back as the exit status.
        int failures = f->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_CRYPTOKI_NOT_INITIALIZED;
        failures += f->C_Initialize(nullptr) != CKR_OK;
        CK_SESSION_HANDLE cs = 0;
        failures += f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &cs) != CKR_OK;
        Template t = CertificateTemplate("theirs", "c2");
        CK_OBJECT_HANDLE h = 0;
        failures += f->C_CreateObject(cs, t.data(), t.size(), &h) != CKR_OK;
        failures += aux->E_SetTokenLabel(0, kSetLabelMode, nullptr, nullptr, "Renamed") != CKR_OK;
        f->C_Finalize(nullptr);
        // _exit skips exit handlers and does not flush output buffers copied from the parent. It
        // also keeps the child from going on with the remaining tests.
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    // The session opened before the fork sees both certificates, with no new session or restart in
    // the parent.
    EXPECT_EQ(2u, find(s).size());
    EXPECT_EQ("Renamed", label());
}

TEST_F(StorageTest, TwoProcessesWritingAtOnceLoseNothing) {
    createToken(RoomyTokenSettings());
    constexpr int kPerProcess = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        // The parent has not initialised the module yet, so both children start from a clean state
        // and meet only through the files.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int failures = f->C_Initialize(nullptr) != CKR_OK;
            CK_SESSION_HANDLE cs = 0;
            failures +=
                f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &cs) != CKR_OK;
            for (int i = 0; i < kPerProcess; ++i) {
                Template t = CertificateTemplate("p" + std::to_string(p) + "-" + std::to_string(i), "c");
                CK_OBJECT_HANDLE h = 0;
                failures += f->C_CreateObject(cs, t.data(), t.size(), &h) != CKR_OK;
            }
            f->C_Finalize(nullptr);
            // At most 17 failures can add up here, two for the setup and 15 for the creates, which
            // fits in the 8 bits of an exit status.
            _exit(failures);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
    initialize();
    // Two times 15 makes 30. If one process wrote back a state read before the other's change,
    // objects would be missing here.
    EXPECT_EQ(2u * kPerProcess, find(openSession()).size());
}

TEST_F(StorageTest, KillDuringWritesNeverDamagesTheToken) {
    const std::string id = createToken(RoomyTokenSettings());
    // The fixed seed repeats the same waits in every run, though the exact write that the kill
    // interrupts still depends on timing.
    std::mt19937 random(12345);
    // The rounds share one token, so each child has to start from whatever the previous kill left
    // behind.
    for (int round = 0; round < 8; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            f->C_Initialize(nullptr);
            CK_SESSION_HANDLE cs = 0;
            f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &cs);
            // The loop has no end; only the kill stops it. Results are ignored, since a refused
            // call does not matter as long as the files stay whole.
            for (int i = 0;; ++i) {
                Template t = CertificateTemplate("object " + std::to_string(i), "c");
                CK_OBJECT_HANDLE h = 0;
                f->C_CreateObject(cs, t.data(), t.size(), &h);
                // Objects with an odd number are destroyed again and those with an even number
                // stay. Together with the label this mixes creating, deleting and changing, so the
                // kill can fall into different kinds of write.
                if (i % 2 == 1) {
                    f->C_DestroyObject(cs, h);
                }
                const std::string label = "label " + std::to_string(i);
                aux->E_SetTokenLabel(0, kSetLabelMode, nullptr, nullptr, label.c_str());
            }
        }
        // The wait is 20 to 79 milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 60));
        // SIGKILL cannot be caught, so the child gets no chance to finish a write or tidy up.
        kill(child, SIGKILL);
        int status = 0;
        // Once waitpid returns the child is gone, so nothing can still be writing while the files
        // are examined.
        ASSERT_EQ(child, waitpid(child, &status, 0));
        const auto list = softtoken::ListTokens(directory());
        ASSERT_EQ(1u, list.size());
        ASSERT_EQ("", list[0].problem) << "round " << round;
    }
    initialize();
    EXPECT_EQ(CKR_OK, login(openSession(), CKU_USER, kUserPin));
}

// ---- The administration library ----

TEST_F(StorageTest, CreateRefusesBadSettingsWithAReason) {
    struct Case {
        const char* what;
        void (*spoil)(softtoken::NewTokenSettings&);
        const char* message;
    };
    const Case cases[] = {
        {"long label", [](softtoken::NewTokenSettings& s) { s.label = std::string(33, 'x'); }, "32 bytes"},
        {"short user PIN", [](softtoken::NewTokenSettings& s) { s.userPin = "123"; },
         "user PIN must have 4 to 16"},
        {"long SO PIN", [](softtoken::NewTokenSettings& s) { s.soPin = std::string(17, '1'); },
         "SO PIN must have"},
        {"user PIN without SO PIN", [](softtoken::NewTokenSettings& s) { s.soPin.clear(); },
         "not initialised"},
        {"zero tries", [](softtoken::NewTokenSettings& s) { s.soMaxTries = 0; }, "retry limit"},
        {"limits crossed",
         [](softtoken::NewTokenSettings& s) {
             s.minPinLen = 9;
             s.maxPinLen = 8;
         },
         "length limits"},
        {"bad serial", [](softtoken::NewTokenSettings& s) { s.serial = "../x"; }, "serial number"},
        {"missing slot", [](softtoken::NewTokenSettings& s) { s.slot = 4; }, "no reader slot 4"},
    };
    // Every case starts from fresh settings with valid PINs and spoils one rule, often by the
    // smallest step: a label of 33 bytes against 32, a PIN of 3 characters against 4, or one of 17
    // against 16.
    for (const Case& c : cases) {
        softtoken::NewTokenSettings tokenSettings;
        tokenSettings.soPin = "12345678";
        tokenSettings.userPin = "1234";
        c.spoil(tokenSettings);
        try {
            softtoken::CreateToken(directory(), tokenSettings);
            // Reached only when nothing was thrown. ADD_FAILURE records the failure without
            // throwing, so the catch below does not swallow it.
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const std::runtime_error& e) {
            // Checking the text makes sure that the settings were refused for the intended reason
            // and not for some other one.
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message)) << c.what << ": " << e.what();
        }
    }
    // A refusal must come without leaving a half-made token behind.
    EXPECT_TRUE(softtoken::ListTokens(directory()).empty());
}

TEST_F(StorageTest, PluggingKeepsOneTokenPerReader) {
    softtoken::NewTokenSettings tokenSettings;
    tokenSettings.soPin = kSoPin;
    tokenSettings.userPin = kUserPin;
    tokenSettings.serial = "FIRST";
    softtoken::CreateToken(directory(), tokenSettings);
    tokenSettings.serial = "FIRST";
    EXPECT_THROW(softtoken::CreateToken(directory(), tokenSettings), std::runtime_error); // same serial
    tokenSettings.serial = "SECOND";
    // With plug off the token file is made but put into no reader, which the calls below rely on.
    tokenSettings.plug = false;
    softtoken::CreateToken(directory(), tokenSettings);
    // The four refusals are, in order: the reader is occupied, the token is already in a reader,
    // the token is in no reader, and there is no such token.
    EXPECT_THROW(softtoken::PlugToken(directory(), "SECOND", 0), std::runtime_error);
    EXPECT_THROW(softtoken::PlugToken(directory(), "FIRST"), std::runtime_error);
    EXPECT_THROW(softtoken::UnplugToken(directory(), "SECOND"), std::runtime_error);
    EXPECT_THROW(softtoken::PlugToken(directory(), "NOSUCH"), std::runtime_error);
    // Without a slot number the token goes into the free reader, which is slot 1 because FIRST
    // holds slot 0.
    softtoken::PlugToken(directory(), "SECOND");
    auto list = softtoken::ListTokens(directory());
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(0, list[0].slot);
    EXPECT_EQ(1, list[1].slot);
    EXPECT_EQ(8u, list[1].userTriesLeft);

    // Removing works while the token is still plugged in. The second attempt must fail because
    // nothing is left to remove.
    softtoken::RemoveToken(directory(), "FIRST");
    EXPECT_THROW(softtoken::RemoveToken(directory(), "FIRST"), std::runtime_error);
    list = softtoken::ListTokens(directory());
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("SECOND", list[0].id);
}

TEST_F(StorageTest, ADamagedReaderTableIsNotOverwritten) {
    createToken();
    const ByteVector damaged = {'n', 'o', 'n', 's', 'e', 'n', 's', 'e', '\n'};
    writeFile(directory() + "/readers", damaged);
    try {
        // Creating a token also plugs it in, so the table has to be read and changed. Treating the
        // damaged table as empty here would lose the entries it held.
        createToken();
        ADD_FAILURE() << "created over a damaged reader table";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("reader table")) << e.what();
    }
    EXPECT_EQ(damaged, readFile(directory() + "/readers"));
    initialize();
    // Reading is more lenient than changing: the module starts normally and reports no tokens,
    // although the token file itself is still there.
    EXPECT_TRUE(slots(true).empty()); // the module shows empty readers
}

} // namespace
} // namespace softtoken_test
