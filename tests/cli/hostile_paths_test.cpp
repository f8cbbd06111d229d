// Every path ixa-admin reads or writes, given something that is not an ordinary file: a FIFO (which
// blocks a reader that opens it plainly), a folder, a device, a link, a file of 100 MB. Each case must
// answer with the exit code --help gives, leave what stands at the path as it was, and not hang: a
// child still running after kDeadline seconds is killed and the case fails as hung.
#include "base/utf.h"
#include "tests/support/shell_text.h"
#include "tests/support/test_pki.h"
#include "tests/token/token_fixture.h"
#include "text/settings.h"
#include "token/certificates.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::ReadAll;

constexpr int kDeadline = 20; // generous for a sanitizer build on a busy machine; a hang never ends
constexpr int kHung = 137;    // killed by timeout -s KILL

// What stands at a path under test.
enum class Thing { kFifo, kFolder, kZero, kFull, kDevice, kHuge, kLink, kDanglingLink };

const char* Name(Thing thing) {
    switch (thing) {
    case Thing::kFifo:
        return "a FIFO";
    case Thing::kFolder:
        return "a folder";
    case Thing::kZero:
        return "a link to /dev/zero";
    case Thing::kFull:
        return "a link to /dev/full";
    case Thing::kDevice:
        return "a device node";
    case Thing::kHuge:
        return "a file of 100 MB";
    case Thing::kLink:
        return "a link to a file";
    case Thing::kDanglingLink:
        return "a dangling link";
    }
    return "?";
}

// The kind of directory entry at `path` and, for a regular file, its bytes: what must not change.
std::string Snapshot(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return "nothing";
    }
    if (S_ISLNK(st.st_mode)) {
        return "link to " + fs::read_symlink(path).string();
    }
    if (S_ISREG(st.st_mode)) {
        return "file of " + std::to_string(st.st_size) + " bytes" +
               (st.st_size < 65536 ? ": " + ReadAll(path) : std::string());
    }
    return "mode " + std::to_string(st.st_mode & S_IFMT);
}

class HostilePathsTest : public tokentest::TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        setenv("IXA_LANGUAGE_FILE", IXA_TEST_LANGUAGE_FILE, 1);
        setenv("XDG_CONFIG_HOME", env.directory().c_str(), 1);
        ReloadSettings();
        for (const char* name : {"IXA_PIN", "IXA_PFX_PASSWORD", "IXA_FAULTWRAP_FAULTS"}) {
            unsetenv(name);
        }
        env.createToken(tokentest::DefaultTokenSettings());
        fs::create_directories(Path("files"));
    }

    std::string Path(const std::string& name) const { return env.directory() + "/" + name; }

    // Makes `thing` at `path`; false when this machine cannot (a device node needs root).
    bool Make(Thing thing, const std::string& path) {
        switch (thing) {
        case Thing::kFifo:
            return mkfifo(path.c_str(), 0644) == 0;
        case Thing::kFolder:
            return fs::create_directory(path);
        case Thing::kZero:
            return symlink("/dev/zero", path.c_str()) == 0;
        case Thing::kFull:
            return symlink("/dev/full", path.c_str()) == 0;
        case Thing::kDevice:
            return geteuid() == 0 && mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
        case Thing::kHuge:
            testpki::WriteFile(path, std::string("-----BEGIN CERTIFICATE-----")); // one line of 100 MB
            fs::resize_file(path, std::uintmax_t{100} << 20);
            return true;
        case Thing::kLink:
            testpki::WriteFile(Path("files/victim"), std::string("the victim's contents"));
            return symlink(Path("files/victim").c_str(), path.c_str()) == 0;
        case Thing::kDanglingLink:
            return symlink(Path("files/nowhere").c_str(), path.c_str()) == 0;
        }
        return false;
    }

    // Runs ixa-admin with these variables and arguments under the deadline; its exit status.
    int Admin(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars = {},
              const std::string& prefix = {}) {
        std::string command = prefix + "env";
        for (const auto& [name, value] : vars) {
            command += " " + Quote(name + "=" + value);
        }
        command += " timeout -s KILL " + std::to_string(kDeadline) + " " + Quote(IXA_ADMIN_PATH);
        for (const std::string& arg : args) {
            command += " " + Quote(arg);
        }
        command += " < /dev/null > " + Quote(Path("stdout")) + " 2> " + Quote(Path("stderr"));
        const int status = std::system(("sh -c " + Quote(command)).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Puts a certificate with its key pair on the token; its container's name.
    std::string ImportOne() {
        const testpki::KeyPtr key = testpki::PoolRsaKey(0);
        const testpki::CertPtr cert = testpki::MakeCertificate(key.get(), "Hostile Paths");
        testpki::WriteFile(Path("files/a.pfx"), testpki::Pkcs12(key.get(), cert.get(), {}, "pw"));
        EXPECT_EQ(Admin({"import-pfx", Path("files/a.pfx")}, {{"IXA_PIN", tokentest::kUserPin},
                                                              {"IXA_PFX_PASSWORD", "pw"}}),
                  0)
            << ReadAll(Path("stderr"));
        std::string out;
        testpki::Run("IXA_PIN=" + std::string(tokentest::kUserPin) + " " + Quote(IXA_ADMIN_PATH) +
                         " --json list | python3 -c " +
                         Quote("import json,sys; print(json.load(sys.stdin)['groups'][0]['container'], end='')"),
                     &out);
        return out;
    }
};

// Each input path: a command that reads it, the name the file must have, and the exit code of a file
// it cannot use. The settings and the language file are not the command's own: a command with an
// unusable one still runs, on the defaults and the built-in texts.
struct Input {
    const char* what;
    const char* fileName;
    std::function<std::vector<std::string>(const std::string& path)> args;
    std::function<std::map<std::string, std::string>(const std::string& path)> vars;
    int exit;
};

TEST_F(HostilePathsTest, EveryInputPathRefusesWhatIsNoOrdinaryFileAtOnce) {
    const std::map<std::string, std::string> pin = {{"IXA_PIN", tokentest::kUserPin}};
    const std::string configHome = Path("config");
    const Input inputs[] = {
        {"a .cer to install", "x.cer", [](const std::string& p) { return std::vector<std::string>{"install-cert", p}; },
         [&](const std::string&) { return pin; }, 4},
        {"a .pfx to import", "x.pfx", [](const std::string& p) { return std::vector<std::string>{"import-pfx", p}; },
         [&](const std::string&) {
             auto vars = pin;
             vars["IXA_PFX_PASSWORD"] = "pw";
             return vars;
         },
         4},
        {"a PIN file", "pin", [](const std::string& p) { return std::vector<std::string>{"list", "--pin-file", p}; },
         [](const std::string&) { return std::map<std::string, std::string>{}; }, 4},
        {"the settings file", "config/ixa-admintool/settings.ini",
         [](const std::string&) { return std::vector<std::string>{"info"}; },
         [&](const std::string&) { return std::map<std::string, std::string>{{"XDG_CONFIG_HOME", configHome}}; },
         0},
        {"the language file", "quvex_VN.lng", [](const std::string&) { return std::vector<std::string>{"info"}; },
         [](const std::string& p) { return std::map<std::string, std::string>{{"IXA_LANGUAGE_FILE", p}}; }, 0},
    };
    const Thing things[] = {Thing::kFifo, Thing::kFolder, Thing::kZero, Thing::kDevice, Thing::kHuge};
    int round = 0;
    for (const Input& input : inputs) {
        for (const Thing thing : things) {
            SCOPED_TRACE(std::string(input.what) + " that is " + Name(thing));
            const std::string folder = Path("in" + std::to_string(round++));
            const std::string path = folder + "/" + input.fileName;
            fs::create_directories(fs::path(path).parent_path());
            if (!Make(thing, path)) {
                std::printf("skipped without root: %s as %s\n", input.what, Name(thing));
                continue;
            }
            const std::string before = Snapshot(path);
            std::map<std::string, std::string> vars = input.vars(path);
            if (vars.count("XDG_CONFIG_HOME") != 0) {
                vars["XDG_CONFIG_HOME"] = folder + "/config";
            }
            const int exit = Admin(input.args(path), vars);
            ASSERT_NE(exit, kHung) << "hung";
            EXPECT_EQ(exit, input.exit) << ReadAll(Path("stderr"));
            if (input.exit == 4) {
                // One line that names the file.
                const std::string err = ReadAll(Path("stderr"));
                EXPECT_NE(err.find(path), std::string::npos) << err;
                EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            }
            EXPECT_EQ(Snapshot(path), before);
        }
    }
}

TEST_F(HostilePathsTest, EveryOutputPathReplacesOnlyARegularFileAndNeverFollowsALink) {
    const std::string container = ImportOne();
    ASSERT_FALSE(container.empty());
    const std::map<std::string, std::string> pin = {{"IXA_PIN", tokentest::kUserPin}};
    struct Output {
        const char* what;
        std::function<std::vector<std::string>(const std::string& path)> args;
    };
    const Output outputs[] = {
        {"export-cert -o",
         [&](const std::string& p) { return std::vector<std::string>{"export-cert", "--container", container, "-o", p}; }},
        {"gen-csr --out",
         [](const std::string& p) { return std::vector<std::string>{"gen-csr", "--cn", "Hostile", "--out", p}; }},
    };
    const Thing things[] = {Thing::kFifo,   Thing::kFolder, Thing::kFull,
                            Thing::kDevice, Thing::kLink,   Thing::kDanglingLink};
    int round = 0;
    for (const Output& output : outputs) {
        for (const Thing thing : things) {
            SCOPED_TRACE(std::string(output.what) + " at " + Name(thing));
            const std::string path = Path("out" + std::to_string(round++));
            if (!Make(thing, path)) {
                std::printf("skipped without root: %s at %s\n", output.what, Name(thing));
                continue;
            }
            const std::string before = Snapshot(path);
            const std::string victim = Snapshot(Path("files/victim"));
            const int exit = Admin(output.args(path), pin);
            ASSERT_NE(exit, kHung) << "hung";
            EXPECT_EQ(exit, 4) << ReadAll(Path("stderr"));
            EXPECT_EQ(Snapshot(path), before);
            EXPECT_EQ(Snapshot(Path("files/victim")), victim);
            EXPECT_EQ(Snapshot(Path("files/nowhere")), "nothing");
        }
    }
    // The refused requests left no key pair behind: the one imported container is all there is.
    std::string listed;
    testpki::Run("IXA_PIN=" + std::string(tokentest::kUserPin) + " " + Quote(IXA_ADMIN_PATH) +
                     " --json list | python3 -c " + Quote("import json,sys; print(len(json.load(sys.stdin)['groups']), end='')"),
                 &listed);
    EXPECT_EQ(listed, "1");
}

// A write that fails half-way (here the file size limit, as a full disk would) leaves the old file
// whole and no temporary file beside it; a new file takes the umask.
TEST_F(HostilePathsTest, AFailedWriteLeavesTheOldFileAndANewOneTakesTheUmask) {
    const std::string container = ImportOne();
    ASSERT_FALSE(container.empty());
    const std::map<std::string, std::string> pin = {{"IXA_PIN", tokentest::kUserPin}};
    const std::string target = Path("files/old.cer");
    testpki::WriteFile(target, std::string("the old certificate"));
    const std::vector<std::string> exportArgs = {"export-cert", "--container", container, "-o", target};
    // SIGXFSZ ignored, so that a write past the limit fails with EFBIG instead of killing the child.
    EXPECT_EQ(Admin(exportArgs, pin, "trap '' XFSZ; ulimit -f 0; "), 4) << ReadAll(Path("stderr"));
    EXPECT_EQ(ReadAll(target), "the old certificate");
    for (const fs::directory_entry& entry : fs::directory_iterator(Path("files"))) {
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
    }

    for (const std::string& name : {std::string("new.cer"), std::string("new.csr")}) {
        const std::string path = Path("files/" + name);
        const std::vector<std::string> args =
            name == "new.cer" ? std::vector<std::string>{"export-cert", "--container", container, "-o", path}
                              : std::vector<std::string>{"gen-csr", "--cn", "Umask", "--out", path};
        ASSERT_EQ(Admin(args, pin, "umask 077; "), 0) << ReadAll(Path("stderr"));
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

} // namespace
