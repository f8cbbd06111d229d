// ixa-admin as scripts run it: a child process with secrets in its environment, in files or on its
// standard input. Each test has a software token of its own behind the fault wrapper; what a command
// did is read back on the token through the token layer (or pkcs11-tool), not through ixa-admin.
#include "base/utf.h"
#include "softtoken/admin.h"
#include "tests/support/shell_text.h"
#include "tests/support/test_pki.h"
#include "tests/token/token_fixture.h"
#include "text/lang_text.h"
#include "text/settings.h"
#include "text/unlock_code.h"
#include "token/certificates.h"
#include "token/operations.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::Quote;
using testsupport::ReadAll;
using tokentest::kSoPin;
using tokentest::kUserPin;

// What one run of the child left behind. The -1 stands for a run that did not end in a normal
// exit, so it matches no status a test expects. `out` stays empty when the caller sent standard
// output to a path of its own.
struct Result {
    int exit = -1;
    std::string out;
    std::string err;
};

// The text of a language key, as the window would show it, with %1, %2, … filled from `values`.
// A value is never read for placeholders of its own ("%20" in a URI stays as it is).
std::string Text(LangKey key, const std::vector<std::string>& values = {}) {
    const std::string text = Utf16ToUtf8(LangText(key));
    std::string out;
    // One pass over the template, appending to a separate string, so an inserted value is not
    // scanned again. A placeholder without a value stays as written: with one value, "%1" is
    // filled and "%2" is copied through.
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A % at the very end gives 0, which is no placeholder. A character below '0' gives a
        // negative difference that the cast wraps to a huge number, so the upper bound rejects it
        // just as it rejects a letter: in "%s" the number is 67. One digit is read, so nine values
        // are the most a text can take.
        const std::size_t number = i + 1 < text.size() ? static_cast<std::size_t>(text[i + 1] - '0') : 0;
        if (text[i] == '%' && number >= 1 && number <= values.size()) {
            out += values[number - 1];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Each test gets a fresh token directory and one token. Admin() runs the program as a child and
// collects its result, Json() reads a value out of a report, and FirstTokenInfo(), TriesLeft() and
// the base class's TryLogin() look at the token from this process. Child and test meet through the
// environment: what SetUp() exports is inherited by each child that Admin() starts.
class CliTest : public tokentest::TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        setenv("IXA_LANGUAGE_FILE", IXA_TEST_LANGUAGE_FILE, 1);
        setenv("XDG_CONFIG_HOME", env.directory().c_str(), 1);
        // The reload follows the two setenv calls so that it can see them. The expected texts come
        // from Text() in this process, and they match the child's output only if both work from
        // the same language file.
        ReloadSettings();
        // A PIN exported by whoever runs the tests would be inherited by the child and would fill
        // in a secret that a test leaves out on purpose. MissingSecretWithoutTerminalIsAUsageError
        // would then fail, and a leftover fault list would break commands meant to succeed.
        for (const char* name : {"IXA_PIN", "IXA_SO_PIN", "IXA_NEW_PIN", "IXA_NEW_SO_PIN", "IXA_PFX_PASSWORD",
                                 "IXA_FAULTWRAP_FAULTS"}) {
            unsetenv(name);
        }
        // The id returned here is the token's serial: the info test compares it with the report's
        // `serial`, and the softtoken functions take it to name the token to unplug.
        tokenId = env.createToken(tokentest::DefaultTokenSettings());
    }

    // Runs ixa-admin with extra environment variables and the given standard input (none: /dev/null).
    // Standard output goes to `output` when given, else to a file read back into the result.
    Result Admin(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars = {},
                 const std::string* input = nullptr, const char* output = nullptr) {
        // The variables go through the `env` program and not through setenv, so they last for one
        // child and the next call starts from what SetUp() left. They override inherited values of
        // the same name, which is how a test replaces the language file.
        std::string command = "env";
        for (const auto& [name, value] : vars) {
            // The whole name=value pair is quoted as one word, so a value with blanks or shell
            // characters reaches the child unchanged.
            command += " " + Quote(name + "=" + value);
        }
        command += " " + Quote(IXA_ADMIN_PATH);
        for (const std::string& arg : args) {
            command += " " + Quote(arg);
        }
        const std::string dir = env.directory();
        // A null pointer and a pointer to an empty string differ in the command but both give end
        // of file at once. Without the redirection the child would inherit the test runner's
        // standard input and could wait there for someone to type.
        if (input != nullptr) {
            testpki::WriteFile(dir + "/stdin", *input);
            command += " < " + Quote(dir + "/stdin");
        } else {
            command += " < /dev/null";
        }
        // The two streams go to separate files because tests compare them separately, down to an
        // exact match of the error line. Each call truncates the files of the call before, so the
        // contents are copied into the result before returning.
        command +=
            " > " + Quote(output != nullptr ? output : dir + "/stdout") + " 2> " + Quote(dir + "/stderr");
        const int status = std::system(command.c_str());
        Result result;
        // std::system() returns a wait status, not an exit code. The macros take it apart; a shell
        // that could not be started or was killed gives -1 here.
        result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // A caller's own path is not read back: it may be a device such as /dev/full, where
        // reading would not give what the child wrote.
        result.out = output != nullptr ? std::string() : ReadAll(dir + "/stdout");
        result.err = ReadAll(dir + "/stderr");
        return result;
    }

    // One value of a JSON text, by a Python expression on `j` (the parsed object), printed by Python.
    static std::string Json(const std::string& json, const std::string& expression) {
        // The expression is pasted between the parentheses of print(), so commas make several
        // arguments, printed with one blank between them: "j['exit'], 'rv' in j" gives "4 False".
        // The result is Python's spelling, hence True, False and None in the expected strings and
        // not JSON's words.
        const std::string script =
            "import json,sys; j=json.loads(sys.stdin.read()); print(" + expression + ")";
        std::string output;
        char path[] = "/tmp/ixa-cli-json-XXXXXX";
        // mkstemp() creates the file under a name not in use, so test processes running side by
        // side do not overwrite each other's JSON. The descriptor is closed straight away because
        // WriteFile() opens the file by its path.
        const int fd = mkstemp(path);
        if (fd < 0) {
            return "<no temp file>";
        }
        close(fd);
        testpki::WriteFile(path, json);
        const int status = testpki::Run("python3 -c " + Quote(script) + " < " + path, &output);
        std::remove(path);
        // Python also fails when the JSON is fine but the expression names a key that is missing.
        // Both cases return this marker, which no test expects, and the JSON inside it shows up in
        // the failure message.
        if (status != 0) {
            return "<not JSON: " + json + ">";
        }
        // print() ends its output with a line feed, which is removed so that callers can compare
        // the bare value. A value that itself ends in line feeds loses them too.
        while (!output.empty() && output.back() == '\n') {
            output.pop_back();
        }
        return output;
    }

    std::string Path(const std::string& name) const { return env.directory() + "/" + name; }

    // The token's information read in this process, once the child has done its work.
    CK_TOKEN_INFO FirstTokenInfo() {
        TokenContext context;
        // Value-initialised, so a failed read returns a zeroed structure. The checks below are
        // EXPECT_ and not ASSERT_ because the ASSERT_ macros return without a value and cannot be
        // used in a function that returns one.
        CK_TOKEN_INFO info{};
        EXPECT_EQ(OpenTokenSession(context), kSessionOpen);
        EXPECT_TRUE(GetFirstTokenInfo(context, info));
        return info;
    }

    // Tries left as the counter entry reports them after the child process ran.
    std::pair<int, int> TriesLeft() {
        TokenContext context;
        EXPECT_EQ(OpenTokenSession(context), kSessionOpen);
        // GetPinCounters() fills the SO pair before the user pair, while the result is {user, SO}.
        // The tables of expected tries are written in the order of the result: {2, 5} means one
        // wrong user PIN and an untouched SO PIN under the default limits of 3 and 5.
        std::uint8_t soMax = 0, soLeft = 0, userMax = 0, userLeft = 0;
        EXPECT_EQ(GetPinCounters(context, soMax, soLeft, userMax, userLeft), kStatusOk);
        return {userLeft, soLeft};
    }

    // A PKCS#12 file of a pool key with a certificate for it; returns the certificate's DER.
    testpki::Bytes WritePfx(const std::string& path, const std::string& password, const std::string& name) {
        // Each call uses pool key 0, so files written by this helper under different names or
        // passwords still hold the same key pair. Tests rely on it: the replacement test makes a
        // second certificate for this key, and the URI test computes the expected CKA_ID from it.
        testpki::KeyPtr key = testpki::PoolRsaKey(0);
        testpki::CertPtr cert = testpki::MakeCertificate(key.get(), name);
        testpki::WriteFile(path, testpki::Pkcs12(key.get(), cert.get(), {}, password));
        return testpki::Der(cert.get());
    }

    std::string tokenId;
};

// ---- PINs ----------------------------------------------------------------------------------------

TEST_F(CliTest, ChangePinFromTheEnvironmentChangesTheTokensPin) {
    const Result r = Admin({"change-pin"}, {{"IXA_PIN", kUserPin}, {"IXA_NEW_PIN", "135792"}});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "message: " + Text(LangKey::kPinChanged) + "\n");
    // The message alone would not prove a change, so the new PIN is tried first and then the old
    // one. The second try is meant to fail and costs one of the user PIN's tries, which is why it
    // comes last.
    EXPECT_EQ(TryLogin(CKU_USER, "135792"), CKR_OK);
    EXPECT_EQ(TryLogin(CKU_USER, kUserPin), CKR_PIN_INCORRECT);
}

TEST_F(CliTest, SecretsComeFromAFileAndFromStandardInput) {
    // The second line must be ignored: the PIN is the first line of the file without its line end.
    // The other secret comes through "-" and ends in CR LF, and both characters have to go, or the
    // login with the bare 864200 would fail.
    testpki::WriteFile(Path("current"), std::string(kUserPin) + "\nnot read\n");
    const std::string input = "864200\r\n";
    const Result r = Admin({"change-pin", "--pin-file", Path("current"), "--new-pin-file", "-"}, {}, &input);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(TryLogin(CKU_USER, "864200"), CKR_OK);
}

TEST_F(CliTest, MissingSecretWithoutTerminalIsAUsageError) {
    // Standard input is /dev/null here, so the program cannot ask for the new PIN. The error must
    // name the variable that would have supplied it. A secret that was named but cannot be read is
    // a different case below: a file error with status 4, not a usage error with status 2.
    const Result r = Admin({"change-pin"}, {{"IXA_PIN", kUserPin}});
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("IXA_NEW_PIN"), std::string::npos) << r.err;
    const Result unreadable = Admin({"list", "--pin-file", Path("no-such-file")});
    EXPECT_EQ(unreadable.exit, 4) << unreadable.err;
}

TEST_F(CliTest, PinOnTheCommandLineIsRefusedBeforeAnythingHappens) {
    for (const std::string option : {"--pin", "--new-pin", "--so-pin", "--pfx-password"}) {
        SCOPED_TRACE(option);
        const Result r = Admin({"change-pin", option, "135792"}, {{"IXA_PIN", kUserPin}});
        EXPECT_EQ(r.exit, 2);
        // rfind() with position 0 can match at the start alone, so a result of 0 means "begins
        // with"; the idiom is used throughout these tests. The option name is filled in without
        // its two dashes, and the first 40 bytes of the text are enough to recognise the refusal.
        EXPECT_EQ(r.err.rfind("ixa-admin: " +
                                  Text(LangKey::kCliSecretOnCommandLine, {option.substr(2)}).substr(0, 40),
                              0),
                  0u)
            << r.err;
        // The joined form has to be refused too, and on a different command, so the refusal does
        // not depend on how the value is attached or on which command is given.
        const Result joined = Admin({"list", option + "=135792"});
        EXPECT_EQ(joined.exit, 2);
    }
    // Four rounds of change-pin were refused, each with the right PIN in the environment, so the
    // original PIN must still open the token.
    EXPECT_EQ(TryLogin(CKU_USER, kUserPin), CKR_OK);
}

// The refusal rows of the PIN commands: the same texts as the pages, exit 1, and the token asked only
// when the local checks pass.
TEST_F(CliTest, RefusalsOfThePinCommandsShowThePagesTexts) {
    // One refusal: the command, its secrets, the line expected on standard error and the counters
    // afterwards. The counters show whether the token was asked: {3, 5} means no try was spent,
    // and a value one lower means the wrong PIN reached it.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> vars;
        std::string message;
        std::pair<int, int> triesAfter; // user, SO
    };
    // Written out and not taken from the language file, so the limits 4 and 16 are pinned in the
    // sentence a user sees. It also marks the rows refused by a local check: the loop compares
    // against it to decide whether a return code is expected.
    const std::string length = "Mã PIN phải có độ dài từ 4 đến 16 ký tự.";
    const std::vector<Case> cases = {
        {"wrong current PIN",
         {"change-pin"},
         {{"IXA_PIN", "000000"}, {"IXA_NEW_PIN", "135792"}},
         Text(LangKey::kWrongPinTriesLeft) + "2",
         {2, 5}},
        {"new PIN too short",
         {"change-pin"},
         {{"IXA_PIN", kUserPin}, {"IXA_NEW_PIN", "123"}},
         length,
         {3, 5}},
        {"current PIN too long",
         {"change-pin"},
         {{"IXA_PIN", std::string(17, '1')}, {"IXA_NEW_PIN", "135792"}},
         length,
         {3, 5}},
        {"wrong SO PIN on change",
         {"change-so-pin"},
         {{"IXA_SO_PIN", "Wrong-So-Pin"}, {"IXA_NEW_SO_PIN", "New-So-Pin"}},
         Text(LangKey::kWrongSoPinTriesOfLimit) + "4/5",
         {3, 4}},
        {"wrong SO PIN on unblock",
         {"unblock"},
         {{"IXA_SO_PIN", "Wrong-So-Pin"}, {"IXA_NEW_PIN", "135792"}},
         Text(LangKey::kWrongSoPinTriesLeft) + "4",
         {3, 4}},
        {"SO PIN too short on unblock",
         {"unblock"},
         {{"IXA_SO_PIN", "So"}, {"IXA_NEW_PIN", "135792"}},
         length,
         {3, 5}},
        {"wrong PIN at list",
         {"list"},
         {{"IXA_PIN", "000000"}},
         Text(LangKey::kWrongPinTriesLeft) + "2",
         {2, 5}},
    };
    // An empty lookup would turn the expected texts into bare digits and let the table lose its
    // meaning without a failure, so the lookup is checked once before the loop.
    ASSERT_FALSE(Text(LangKey::kWrongPinTriesLeft).empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Admin(c.args, c.vars);
        EXPECT_EQ(r.exit, 1);
        // The return code is expected after a wrong user PIN at list and change-pin. A length
        // refusal has none, since the token was not asked, and the rows with a wrong SO PIN expect
        // their text without it. So the first row ends in "2 (CKR_PIN_INCORRECT)" and the unblock
        // row in a plain "4".
        EXPECT_EQ(r.err, "ixa-admin: " + c.message +
                             (c.message != length && (c.args[0] == "list" || c.args[0] == "change-pin")
                                  ? " (CKR_PIN_INCORRECT)"
                                  : "") +
                             "\n");
        EXPECT_EQ(TriesLeft(), c.triesAfter);
        // Each case starts from full counters again.
        EXPECT_EQ(TryLogin(CKU_USER, kUserPin), CKR_OK);
        // A correct SO login brings that counter back to 5. Without the two logins the "4" and "2"
        // of later rows would depend on the rows before them.
        EXPECT_EQ(TryLogin(CKU_SO, kSoPin), CKR_OK);
    }
}

TEST_F(CliTest, LockedPinGivesTheLockedText) {
    // The user PIN allows three tries, so these use them up. The child's attempt then meets a
    // locked PIN, and the report must say so instead of giving one more wrong-PIN answer.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(TryLogin(CKU_USER, "000000"), CKR_PIN_INCORRECT);
    }
    const Result r = Admin({"--json", "change-pin"}, {{"IXA_PIN", "000000"}, {"IXA_NEW_PIN", "135792"}});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(Json(r.out, "j['error']"), Text(LangKey::kPinLocked));
    // The three values are printed on one line: the code's name, Python's True for the flag, and a
    // count of 0. A script can therefore tell a locked PIN from a wrong one without reading the
    // translated text.
    EXPECT_EQ(Json(r.out, "j['rv'], j['locked'], j['triesLeft']"), "CKR_PIN_LOCKED True 0");

    // The SO sets a new user PIN, which unlocks it.
    const Result unblock = Admin({"unblock"}, {{"IXA_SO_PIN", kSoPin}, {"IXA_NEW_PIN", "975310"}});
    EXPECT_EQ(unblock.exit, 0) << unblock.err;
    EXPECT_EQ(unblock.out, "message: Mở khóa mã PIN thành công!\n");
    EXPECT_EQ(TryLogin(CKU_USER, "975310"), CKR_OK);
}

TEST_F(CliTest, ChangeSoPinChangesTheSoPin) {
    const Result r = Admin({"change-so-pin"}, {{"IXA_SO_PIN", kSoPin}, {"IXA_NEW_SO_PIN", "New-So-Pin"}});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "message: " + Text(LangKey::kSoPinChanged) + "\n");
    EXPECT_EQ(TryLogin(CKU_SO, "New-So-Pin"), CKR_OK);
}

TEST_F(CliTest, UnreadableCountersStillGiveTheTokensAnswer) {
    // A fault has the form function:call:return value, with calls counted from 1, so the first
    // reading of the counters returns 0x6, CKR_FUNCTION_FAILED. The PIN is wrong as well, which
    // makes two failures in one command; the one to report is the wrong PIN.
    const Result r = Admin({"--json", "change-pin"}, {{"IXA_PIN", "000000"},
                                                      {"IXA_NEW_PIN", "135792"},
                                                      {"IXA_FAULTWRAP_FAULTS", "E_GetPinCounters:1:0x6"}});
    EXPECT_EQ(r.exit, 1);
    // The count must be missing from the object. A number there would tell a script something that
    // was never read from the token.
    EXPECT_EQ(Json(r.out, "j['ok'], j['rv'], 'triesLeft' in j"), "False CKR_PIN_INCORRECT False");
}

// A lock file the token cannot take (here a directory in its place) makes a token that cannot be used:
// its answer, not a wrong PIN, whatever PIN was given, and no try is counted.
TEST_F(CliTest, ALockFileTheTokenCannotTakeIsNoWrongPin) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> vars;
        LangKey message;
    };
    const std::vector<Case> cases = {
        {"right PIN at list", {"list"}, {{"IXA_PIN", kUserPin}}, LangKey::kCliUserLoginFailed},
        {"wrong PIN at list", {"list"}, {{"IXA_PIN", "000000"}}, LangKey::kCliUserLoginFailed},
        {"wrong current PIN on change",
         {"change-pin"},
         {{"IXA_PIN", "000000"}, {"IXA_NEW_PIN", "135792"}},
         LangKey::kCliPinChangeRefused},
    };
    const std::string lock = Path(".lock");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove() takes away either a lock file or an empty directory, so each row starts clean
        // and create_directory() finds the name free.
        std::filesystem::remove(lock);
        std::filesystem::create_directory(lock);
        const Result r = Admin(c.args, c.vars);
        // The same command runs a second time with --json in front, while the directory is still
        // in place, so the plain line and the report are both checked against the same failure.
        std::vector<std::string> json = c.args;
        json.insert(json.begin(), "--json");
        const Result j = Admin(json, c.vars);
        // The directory has to go before the counters are read, because TriesLeft() opens the
        // token in this process and would meet the same obstacle.
        std::filesystem::remove(lock);
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, "ixa-admin: " + Text(c.message) + " (CKR_DEVICE_ERROR)\n");
        EXPECT_EQ(Json(j.out, "j['ok'], j['rv'], 'triesLeft' in j"), "False CKR_DEVICE_ERROR False");
        // The counters stay full in the rows with the wrong PIN too, which shows that the login
        // failed before a PIN was compared.
        EXPECT_EQ(TriesLeft(), std::make_pair(3, 5));
    }
}

// ---- Token ---------------------------------------------------------------------------------------

TEST_F(CliTest, InfoAsJsonCarriesTheTokenAndItsCounters) {
    // One wrong try first, so that the tries left (2) differ from the limit (3). With full
    // counters a report that mixed up the two fields would still pass.
    EXPECT_EQ(TryLogin(CKU_USER, "000000"), CKR_PIN_INCORRECT);
    const Result r = Admin({"--json", "info"});
    EXPECT_EQ(r.exit, 0) << r.err;
    // The comparison with the serial happens inside the Python expression and prints True, so the
    // expected string does not have to contain a serial made at run time.
    EXPECT_EQ(Json(r.out, "j['command'], j['ok'], j['label'], j['serial'] == '" + tokenId + "'"),
              "info True Ixa Token Test True");
    EXPECT_EQ(Json(r.out, "j['minPinLength'], j['maxPinLength'], j['totalMemory']"), "4 16 131072");
    EXPECT_EQ(Json(r.out, "j['userPin']['triesLeft'], j['userPin']['maxTries'], j['soPin']['maxTries']"),
              "2 3 5");
    EXPECT_EQ(Json(r.out, "j['userPin']['locked'], j['userPin']['finalTry']"), "False False");
}

TEST_F(CliTest, NoTokenIsExitThreeWithTheWindowsText) {
    // The token is pulled out before the child starts, so the program finds a reader without a
    // token. The second half points it at a module file that does not exist; with nothing to load
    // there is no token either, and a script gets the same status 3 for both.
    softtoken::UnplugToken(env.directory(), tokenId);
    const Result r = Admin({"--json", "info"});
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(Json(r.out, "j['ok'], j['exit'], j['error']"), "False 3 " + Text(LangKey::kNoToken));
    const Result noMiddleware = Admin({"list"}, {{"IXA_PIN", kUserPin}, {"IXA_MIDDLEWARE", Path("none.so")}});
    EXPECT_EQ(noMiddleware.exit, 3);
}

TEST_F(CliTest, InitWithoutYesOnAPipeIsRefusedAndLeavesTheToken) {
    // The input holds a "y", which would be a yes if it were read as the answer to a question.
    // From a pipe it must not count: erasing a token from a script takes --yes, and the error has
    // to name that option.
    const std::string input = "y\n";
    const Result r =
        Admin({"init", "--label", "Wiped"}, {{"IXA_SO_PIN", "Other-So-Pin"}, {"IXA_PIN", "111111"}}, &input);
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("--yes"), std::string::npos) << r.err;
    // The label field of CK_TOKEN_INFO has a fixed length, is padded with blanks and has no
    // terminator, so it is trimmed before it is compared. An unchanged label and a working old PIN
    // together show that the token was not initialised.
    EXPECT_EQ(tokentest::Trimmed(FirstTokenInfo().label), "Ixa Token Test");
    EXPECT_EQ(TryLogin(CKU_USER, kUserPin), CKR_OK);
}

TEST_F(CliTest, InitSetsLabelPinsAndRetryLimits) {
    // The limits 6 and 4 differ from the 5 and 3 the test token starts with, so finding them
    // afterwards shows that the options arrived, and arrived in the right places.
    const Result r = Admin({"init", "--yes", "--label", "Phong 12", "--so-tries", "6", "--user-tries", "4"},
                           {{"IXA_SO_PIN", "Fresh-So-Pin"}, {"IXA_PIN", "111111"}});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find(Text(LangKey::kTokenInitialised)), std::string::npos);
    EXPECT_EQ(tokentest::Trimmed(FirstTokenInfo().label), "Phong 12");
    EXPECT_EQ(TryLogin(CKU_USER, "111111"), CKR_OK);
    EXPECT_EQ(TryLogin(CKU_SO, "Fresh-So-Pin"), CKR_OK);
    // The limits are read from the software token's own listing, not from the token layer. The
    // size is asserted first because the checks after it index the first entry; it also shows that
    // init reused the token and did not add another.
    const std::vector<softtoken::TokenSummary> tokens = softtoken::ListTokens(env.directory());
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].soMaxTries, 6u);
    EXPECT_EQ(tokens[0].userMaxTries, 4u);
}

TEST_F(CliTest, InitRefusesBadRetryLimitsAndShortPins) {
    const std::map<std::string, std::string> pins = {{"IXA_SO_PIN", "Fresh-So-Pin"}, {"IXA_PIN", "111111"}};
    // "+5" is a number to many parsers, but a retry limit must consist of digits. The PINs passed
    // along are valid, so the option is the one thing that can be refused.
    EXPECT_EQ(Admin({"init", "--yes", "--so-tries", "+5"}, pins).err,
              "ixa-admin: " + Text(LangKey::kRetryLimitDigits) + "\n");
    EXPECT_EQ(Admin({"init", "--yes", "--user-tries", "300"}, pins).exit, 2);
    EXPECT_EQ(Admin({"init", "--yes", "--label", ""}, pins).err,
              "ixa-admin: " + Text(LangKey::kFillEveryField) + "\n");
    // The initialisation block carries 8-bit text, so a Vietnamese label cannot go (rename can).
    const Result vietnamese = Admin({"init", "--yes", "--label", "Văn phòng"}, pins);
    EXPECT_EQ(vietnamese.exit, 1);
    EXPECT_NE(vietnamese.err.find("Tên token và mã PIN chỉ được"), std::string::npos) << vietnamese.err;
    // A PIN that is too short gives status 1, as in the refusal table, while the limit of 300
    // above gives the usage status 2.
    const Result shortPin = Admin({"init", "--yes"}, {{"IXA_SO_PIN", "Fresh-So-Pin"}, {"IXA_PIN", "11"}});
    EXPECT_EQ(shortPin.exit, 1);
    // One look at the label covers each refusal above: had one of those commands gone through, the
    // default label would be gone.
    EXPECT_EQ(tokentest::Trimmed(FirstTokenInfo().label), "Ixa Token Test");
}

TEST_F(CliTest, RenameWritesTheLabel) {
    // The label holds letters outside 8-bit text, which init refuses in the test above. Here it
    // must come back from the token byte for byte, and the report repeats it as written.
    const Result r = Admin({"rename", "Phòng kế toán"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "message: " + Text(LangKey::kTokenNameChanged) + "\nlabel: Phòng kế toán\n");
    EXPECT_EQ(tokentest::Trimmed(FirstTokenInfo().label), "Phòng kế toán");
    EXPECT_EQ(Admin({"rename", ""}).err, "ixa-admin: " + Text(LangKey::kEnterTokenName) + "\n");
}

TEST_F(CliTest, SerialAndSlotPickAnotherToken) {
    // The second token gets a fixed serial so that it can be named on the command line. Both
    // tokens have the same PINs and limits, so what sets them apart in this test is the label, the
    // serial and the slot.
    softtoken::NewTokenSettings tokenSettings = tokentest::DefaultTokenSettings("Second");
    tokenSettings.serial = "SECOND0001";
    env.createToken(tokenSettings);
    const Result bySerial = Admin({"--serial", "SECOND0001", "rename", "Renamed"});
    EXPECT_EQ(bySerial.exit, 0) << bySerial.err;
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    const std::vector<CK_SLOT_ID> slots = TokenSlots();
    // Asserted, since the next lines index both slots. The first token must keep its label: a
    // rename that ignored --serial would hit that one and leave the second as it was.
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(tokentest::Trimmed(TokenInfo(slots[0]).label), "Ixa Token Test");
    EXPECT_EQ(tokentest::Trimmed(TokenInfo(slots[1]).label), "Renamed");

    // Counters after a refusal are those of the chosen token.
    const Result wrong =
        Admin({"--json", "--slot", std::to_string(slots[1]), "list"}, {{"IXA_PIN", "000000"}});
    // The wrong PIN went to the second token alone, so its count drops from 3 to 2 while the first
    // token still has 3. Reading the counters of the wrong token would give 3 here.
    EXPECT_EQ(Json(wrong.out, "j['triesLeft']"), "2");
    EXPECT_EQ(Admin({"--serial", "NOSUCH", "info"}).exit, 3);
    EXPECT_EQ(Admin({"--slot", "9", "info"}).exit, 3);
}

TEST_F(CliTest, ATokenUriPicksTheOneTokenThatFitsIt) {
    // The label holds a letter outside ASCII, a semicolon and blanks, each of which has to be
    // percent-encoded in a URI. A raw semicolon would end the attribute: "ế" becomes %E1%BA%BF,
    // the blank %20 and the semicolon %3B.
    softtoken::NewTokenSettings tokenSettings = tokentest::DefaultTokenSettings("Kế toán; 2");
    tokenSettings.serial = "SECOND0001";
    env.createToken(tokenSettings);
    // The URI comes from the program's own report and goes back in below, so the writer and the
    // reader of token URIs are checked against each other as well as against the literal prefix.
    const std::string uri = Json(Admin({"--json", "--serial", "SECOND0001", "info"}).out, "j['uri']");
    EXPECT_EQ(uri.rfind("pkcs11:token=K%E1%BA%BF%20to%C3%A1n%3B%202;manufacturer=", 0), 0u) << uri;
    EXPECT_NE(uri.find(";serial=SECOND0001"), std::string::npos) << uri;

    // The token's own URI picks it, and the command acts on it alone.
    const Result renamed = Admin({"--token", uri, "rename", "Renamed"});
    EXPECT_EQ(renamed.exit, 0) << renamed.err;
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    const std::vector<CK_SLOT_ID> slots = TokenSlots();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(tokentest::Trimmed(TokenInfo(slots[0]).label), "Ixa Token Test");
    EXPECT_EQ(tokentest::Trimmed(TokenInfo(slots[1]).label), "Renamed");
    // A part of a URI does when it fits one token only; the text output shows the URI too.
    EXPECT_EQ(Json(Admin({"--json", "--token=pkcs11:serial=SECOND0001", "info"}).out, "j['label']"),
              "Renamed");
    const Result first = Admin({"--token", "pkcs11:token=Ixa%20Token%20Test", "info"});
    EXPECT_NE(first.out.find("\nuri: pkcs11:token=Ixa%20Token%20Test;"), std::string::npos) << first.out;

    // Status 3 means that the URI was understood but fits no token, or more than one; status 2
    // means that the URI or the mix of options is refused. A lower-case "token test" fits nothing,
    // so labels are compared by exact case. The row with the second token's serial and the first
    // token's slot shows that each attribute given has to match.
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string said;
    } kRefused[] = {
        {{"--token", "pkcs11:"}, 3, Text(LangKey::kCliManyTokensFit, {"pkcs11:"})},
        {{"--token", "pkcs11:token=Ixa%20token%20test"},
         3,
         Text(LangKey::kCliNoTokenFits, {"pkcs11:token=Ixa%20token%20test"})},
        {{"--token", "pkcs11:serial=SECOND0001;slot-id=" + std::to_string(slots[0])},
         3,
         Text(LangKey::kCliNoTokenFits, {"pkcs11:serial=SECOND0001;slot-id=" + std::to_string(slots[0])})},
        {{"--token", "pkcs11:token=Renamed?pin-value=135790"}, 2, Text(LangKey::kCliUriNoPin, {"pin-value"})},
        {{"--token", "pkcs11:token=Renamed?pin-source=file:/tmp/pin"},
         2,
         Text(LangKey::kCliUriNoPin, {"pin-source"})},
        {{"--token", "pkcs11:token=Renamed?module-path=/tmp/x.so"},
         2,
         Text(LangKey::kCliUriNoModule, {"module-path"})},
        {{"--token", "pkcs11:library-description=Soft"},
         2,
         Text(LangKey::kCliUriOtherAttribute, {"library-description"})},
        // The parser's reason, in the user's language.
        {{"--token", "pkcs11:token=Ixa Token Test"},
         2,
         Text(LangKey::kCliUriMustEncode, {"token", Text(LangKey::kCliUriSpace), "%20"})},
        {{"--token", "pkcs11:token=A/B"}, 2, Text(LangKey::kCliUriMustEncode, {"token", "'/'", "%2F"})},
        {{"--token", "pkcs11:token=Renamed?pin-value=135790%"},
         2,
         Text(LangKey::kCliUriBadPercent, {"pin-value"})},
        {{"--token", "token=Renamed"}, 2, Text(LangKey::kCliUriNoScheme)},
        {{"--serial", "SECOND0001", "--token", "pkcs11:"}, 2, Text(LangKey::kCliOneTokenOption)},
    };
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = c.args;
        // The command is appended to a copy, so the last element of the row itself is still the
        // URI or other token argument, which serves as the trace.
        args.push_back("info");
        const Result r = Admin(args);
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        // Two rows carry this PIN, one well formed and one with a stray percent sign at its end.
        // The second matters because an error about bad encoding might quote the value it could
        // not decode.
        EXPECT_EQ(r.err.find("135790"), std::string::npos) << "a PIN in a URI is never echoed";
    }
    // A vendor's query attribute is no instruction to ixa-admin.
    EXPECT_EQ(Admin({"--token", "pkcs11:token=Renamed?x-vendor=a/b", "info"}).exit, 0);
}

TEST_F(CliTest, UnlockCodeIsTheSchemesCode) {
    const Result r = Admin({"--json", "unlock-code", "--challenge", "12345678"}, {{"IXA_SO_PIN", kSoPin}});
    EXPECT_EQ(r.exit, 0) << r.err;
    // The expected code is computed in this process by the same function, from the SO PIN and
    // challenge given to the command. So the test checks that both reach the scheme unchanged, not
    // the scheme itself.
    EXPECT_EQ(Json(r.out, "j['unlockCode']"),
              Utf16ToUtf8(MakeUnlockCode(tokentest::U16(kSoPin), u"12345678").code));
    EXPECT_EQ(Admin({"unlock-code"}, {{"IXA_SO_PIN", kSoPin}}).err,
              "ixa-admin: Vui lòng nhập mã ngẫu nhiên\n");
}

// The language setting reaches ixa-admin: English when asked (the shipped file beside the program), and an
// unknown language is said before the Vietnamese outcome.
TEST_F(CliTest, LanguageChoosesTheOutcomeTexts) {
    // The variables passed here take the place of the language file that SetUp() exported, so
    // IXA_LANGUAGE decides. The command lacks its challenge on purpose: that gives a short error
    // whose wording shows the language in use.
    EXPECT_EQ(Admin({"unlock-code"}, {{"IXA_LANGUAGE_FILE", ""}, {"IXA_LANGUAGE", "en"}}).err,
              "ixa-admin: Enter the random code.\n");
    EXPECT_EQ(
        Admin({"unlock-code"}, {{"IXA_LANGUAGE_FILE", ""}, {"IXA_LANGUAGE", "fr"}}).err,
        "ixa-admin: Ngôn ngữ “fr” không được hỗ trợ (chỉ có vi hoặc en). Chương trình dùng tiếng Việt.\n"
        "ixa-admin: Vui lòng nhập mã ngẫu nhiên\n");
}

// ---- Certificates --------------------------------------------------------------------------------

TEST_F(CliTest, ImportListExportAndDeleteAPfx) {
    // The DER returned by the helper is what the certificate must still be after import and
    // export. The thumbprints in list and show-cert are checked against it too.
    const testpki::Bytes der = WritePfx(Path("a.pfx"), "pfx-pass", "Nguyễn Văn A");
    const std::map<std::string, std::string> vars = {{"IXA_PIN", kUserPin}, {"IXA_PFX_PASSWORD", "pfx-pass"}};
    const Result imported = Admin({"--json", "import-pfx", Path("a.pfx")}, vars);
    EXPECT_EQ(imported.exit, 0) << imported.err;
    EXPECT_EQ(Json(imported.out, "j['message']"), Text(LangKey::kPfxImported));
    EXPECT_EQ(imported.err, "") << "a script reads nothing but the report";

    // On the token: one container holding a certificate, a private and a public key.
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    ASSERT_EQ(LoginUser(context, tokentest::U16(kUserPin)), kStatusOk);
    ObjectNames names;
    // The certificate table belongs to the process, not to the context, so rows from an earlier
    // listing are cleared before this one fills it. Row 0 is then the container that was just
    // imported.
    ClearCertificateTable();
    ListCertificates(context, names);
    const std::string container = Utf16ToUtf8(TheCertificateTable().certContainers[0]);
    ASSERT_FALSE(container.empty());

    const Result listed = Admin({"--json", "list"}, vars);
    EXPECT_EQ(listed.exit, 0) << listed.err;
    EXPECT_EQ(Json(listed.out, "len(j['groups']), j['groups'][0]['name'], j['groups'][0]['container']"),
              "1 Nguyễn Văn A " + container);
    EXPECT_EQ(Json(listed.out, "j['groups'][0]['privateKeys'], j['groups'][0]['publicKeys']"), "1 1");
    EXPECT_EQ(Json(listed.out, "j['groups'][0]['certificate']['sha1']"), testpki::Hex(testpki::Sha1(der)));

    // Without --pem the export is DER, compared byte for byte with the original. With --pem and no
    // output file the text goes to standard output, where its first line is checked.
    const Result exported = Admin({"export-cert", "--container", container, "-o", Path("back.cer")}, vars);
    EXPECT_EQ(exported.exit, 0) << exported.err;
    const std::string back = ReadAll(Path("back.cer"));
    EXPECT_EQ(testpki::Bytes(back.begin(), back.end()), der);
    const Result pem = Admin({"export-cert", "--container", container, "--pem"}, vars);
    EXPECT_EQ(pem.out.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << pem.out;

    const Result shown = Admin({"--json", "show-cert", "--container", container}, vars);
    // The Python expression picks the one field whose translated name is the SHA-1 thumbprint and
    // prints its value. The name goes through Text() because field names in this list are in the
    // chosen language.
    EXPECT_EQ(
        Json(shown.out, "j['general']['issuedTo'], [f['value'] for f in j['fields'] if f['field'] == '" +
                            Text(LangKey::kThumbprintSha1) + "'][0]"),
        "Nguyễn Văn A " + testpki::Hex(testpki::Sha1(der)));

    // With --what cert the keys have to survive. The counts are read through the session opened
    // above, while the child did the deleting in a session of its own.
    const Result certOnly = Admin({"delete", "--container", container, "--what", "cert"}, vars);
    EXPECT_EQ(certOnly.exit, 0) << certOnly.err;
    EXPECT_EQ(testpki::FindObjects(context.functionList, context.session, CKO_CERTIFICATE).size(), 0u);
    EXPECT_EQ(testpki::FindObjects(context.functionList, context.session, CKO_PRIVATE_KEY).size(), 1u);
    // Without --what the whole container goes, both keys included. A second delete then finds no
    // such container and gives status 1, so a script can tell it from a deletion that happened.
    const Result whole = Admin({"delete", "--container", container}, vars);
    EXPECT_EQ(whole.exit, 0) << whole.err;
    EXPECT_EQ(testpki::FindObjects(context.functionList, context.session, CKO_PUBLIC_KEY).size(), 0u);
    EXPECT_EQ(testpki::FindObjects(context.functionList, context.session, CKO_PRIVATE_KEY).size(), 0u);
    EXPECT_EQ(Admin({"delete", "--container", container}, vars).exit, 1);
}

// The status of each certificate: a word and its days or date for scripts, the window's sentence for
// people; show-cert also says whether the token holds the private key.
TEST_F(CliTest, ListAndShowCertGiveTheCertificatesStatus) {
    constexpr std::time_t kDay = 24 * 60 * 60;
    // A fixed moment, 2021-01-01T00:00:00Z, so the expired row's date can be written out in the
    // expected texts. The other rows are relative to the present and need no update as time
    // passes.
    constexpr std::time_t kNewYear2021 = 1609459200;
    const std::time_t now = std::time(nullptr);
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    ASSERT_EQ(LoginUser(context, tokentest::U16(kUserPin)), kStatusOk);
    const struct {
        const char* container;
        std::time_t from;
        std::time_t to;
        bool key;
    } kCerts[] = {
        {"{expired}", kNewYear2021 - 365 * kDay, kNewYear2021, true},
        {"{expiring}", now - kDay, now + 10 * kDay - 60, false},
        {"{later}", now + 2 * kDay, now + 400 * kDay, false},
    };
    for (const auto& c : kCerts) {
        // The row's address minus the start of the array is its index, so each certificate gets a
        // pool key of its own. This works because the loop variable is a reference to the array
        // element; a copy would have another address.
        testpki::KeyPtr key = testpki::PoolRsaKey(static_cast<int>(&c - kCerts));
        testpki::DetailedCertOptions options;
        options.subject = {{"CN", c.container}};
        options.notBefore = c.from;
        options.notAfter = c.to;
        testpki::CertPtr cert = testpki::MakeDetailedCertificate(key.get(), options);
        ASSERT_EQ(testpki::PutCertificate(context.functionList, context.session, cert.get(), c.container),
                  CKR_OK);
        // The expired certificate alone gets its key pair. The same loop of show-cert calls can
        // then see both answers to whether the token holds the private key.
        if (c.key) {
            testpki::KeyObjects objects;
            objects.container = c.container;
            ASSERT_EQ(testpki::PutRsaKey(context.functionList, context.session, key.get(), objects), CKR_OK);
        }
    }
    const std::map<std::string, std::string> vars = {{"IXA_PIN", kUserPin}};

    const Result json = Admin({"--json", "list"}, vars);
    ASSERT_EQ(json.exit, 0) << json.err;
    // get() yields None for a key that is missing, so the expected string also says which fields
    // must be absent: an expired certificate has a date and no days, an expiring one has days and
    // no date. For the one not yet valid the date must equal the start of its validity, which is
    // read from the same report.
    EXPECT_EQ(Json(json.out, "' '.join(str(g['certificate'].get(k)) for g in j['groups'] "
                             "for k in ('status', 'daysLeft', 'statusDate'))"),
              "expired None 2021-01-01T00:00:00Z expiring 10 None not-yet-valid None " +
                  Json(json.out, "j['groups'][2]['certificate']['validFrom']"));

    const Result text = Admin({"list"}, vars);
    ASSERT_EQ(text.exit, 0) << text.err;
    for (const char* line : {"status: Chứng thư số đã hết hạn từ 2021-01-01T00:00:00Z.\n",
                             "status: Chứng thư số sẽ hết hạn sau 10 ngày.\n"}) {
        EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;
    }

    for (const auto& c : kCerts) {
        SCOPED_TRACE(c.container);
        const Result shown = Admin({"--json", "show-cert", "--container", c.container}, vars);
        ASSERT_EQ(shown.exit, 0) << shown.err;
        // The expected word is chosen by the address of the row: first, second, or else the third.
        // The second value is true for the row that was given a key pair.
        EXPECT_EQ(Json(shown.out, "j['general']['status'], j['general']['privateKeyOnToken']"),
                  std::string(&c == kCerts       ? "expired"
                              : &c == kCerts + 1 ? "expiring"
                                                 : "not-yet-valid") +
                      (c.key ? " True" : " False"));
    }
}

TEST_F(CliTest, PfxFailuresAreFileErrors) {
    WritePfx(Path("a.pfx"), "pfx-pass", "A");
    // Three ways for the file to be at fault: a password that does not fit, content that is no
    // PKCS#12, and a path with nothing there. The user PIN is right each time, so status 4 comes
    // from the file and not from a login.
    const Result wrong =
        Admin({"import-pfx", Path("a.pfx")}, {{"IXA_PIN", kUserPin}, {"IXA_PFX_PASSWORD", "nope"}});
    EXPECT_EQ(wrong.exit, 4);
    EXPECT_EQ(wrong.err, "ixa-admin: " + Text(LangKey::kPfxWrongPassword) + "\n");
    testpki::WriteFile(Path("junk.pfx"), std::string("not a pfx"));
    EXPECT_EQ(
        Admin({"import-pfx", Path("junk.pfx")}, {{"IXA_PIN", kUserPin}, {"IXA_PFX_PASSWORD", "x"}}).exit, 4);
    EXPECT_EQ(
        Admin({"import-pfx", Path("missing.pfx")}, {{"IXA_PIN", kUserPin}, {"IXA_PFX_PASSWORD", "x"}}).exit,
        4);
}

// A certificate's name is shown, never obeyed: an ESC would clear the terminal and a line feed would
// start a line of its own, here one that looks like the thumbprint.
TEST_F(CliTest, ControlCharactersInACertificateNameShowAsEscapes) {
    // The C++ escape \x1b ends at the bracket because that is no hex digit. In `shown` the
    // backslashes are doubled: the expected output has four plain characters, such as \x0a, where
    // the name has one control byte, so the whole name stays on one line.
    const std::string name = "Evil\x1b[2J\nsha1: forged";
    const std::string shown = "Evil\\x1b[2J\\x0asha1: forged";
    const std::map<std::string, std::string> vars = {{"IXA_PIN", kUserPin}, {"IXA_PFX_PASSWORD", "pfx-pass"}};
    WritePfx(Path("evil.pfx"), "pfx-pass", name);
    ASSERT_EQ(Admin({"import-pfx", Path("evil.pfx")}, vars).exit, 0);

    const Result listed = Admin({"list"}, vars);
    EXPECT_EQ(listed.exit, 0) << listed.err;
    // The subject text quotes a value holding a line break, as the window's does.
    EXPECT_NE(listed.out.find("name: \"" + shown + "\"\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("subject: C=VN, O=Test, CN=\"" + shown + "\"\n"), std::string::npos)
        << listed.out;
    // The positive checks above could pass while a raw copy of the name appears elsewhere in the
    // output. These two rule that out: no ESC anywhere, and no line that begins with the forged
    // thumbprint.
    EXPECT_EQ(listed.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(listed.out.find("\nsha1: forged"), std::string::npos);

    // Scripts get the name itself.
    const Result json = Admin({"--json", "list"}, vars);
    // The comparison is made inside Python, whose string literal turns \x1b and \n back into the
    // real characters. Printing the name instead would send the control characters through the
    // output being compared.
    EXPECT_EQ(Json(json.out, "j['groups'][0]['name'] == '\"Evil\\x1b[2J\\nsha1: forged\"'"), "True");
    const std::string container = Json(json.out, "j['groups'][0]['container']");

    const Result shownCert = Admin({"show-cert", "--container", container}, vars);
    EXPECT_EQ(shownCert.exit, 0) << shownCert.err;
    EXPECT_NE(shownCert.out.find("issuedTo: " + shown + "\n"), std::string::npos) << shownCert.out;
    EXPECT_EQ(shownCert.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(shownCert.out.find("\nsha1: forged"), std::string::npos);
}

// JSON is UTF-8: a label's bytes that are not UTF-8 arrive as the text \xNN, and the object still parses.
TEST_F(CliTest, JsonOfALabelThatIsNotUtf8IsValidJson) {
    // None of the four bytes between "a" and "z" can stand in UTF-8 at its place, so each becomes
    // four characters of text. The --json here follows the command, so the option works at either
    // end.
    const Result r = Admin({"init", "--yes", "--label", "a\xff\xfe\xc0\xafz", "--json"},
                           {{"IXA_SO_PIN", "Fresh-So-Pin"}, {"IXA_PIN", "111111"}});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Json(r.out, "j['label']"), "a\\xff\\xfe\\xc0\\xafz");

    // An error that quotes what it was given: valid JSON, and on the terminal an escaped line.
    const std::vector<std::string> unknown = {"--serial", "S\xff\x1b", "info"};
    std::vector<std::string> unknownJson = unknown;
    unknownJson.push_back("--json");
    // The last six characters of the error are S, then \xff as four characters of text, then a
    // real ESC. JSON can carry an ESC, but not the byte FF. ascii() makes the ESC visible and
    // doubles the backslash, which gives the expected string.
    EXPECT_EQ(Json(Admin(unknownJson).out, "j['exit'], ascii(j['error'][-6:])"), "3 'S\\\\xff\\x1b'");
    // On the terminal both bytes are written as escapes, the ESC included. That is the difference
    // from the JSON form just above.
    EXPECT_EQ(Admin(unknown).err,
              "ixa-admin: " + Text(LangKey::kCliNoTokenWithSerial, {"S\\xff\\x1b"}) + "\n");
}

// Standard output is checked: a report or a certificate lost on a full disk is a failed write (exit 4),
// never a success that leaves an empty file behind.
TEST_F(CliTest, AFailedWriteToStandardOutputIsExitFour) {
    const std::map<std::string, std::string> vars = {{"IXA_PIN", kUserPin}, {"IXA_PFX_PASSWORD", "pfx-pass"}};
    WritePfx(Path("a.pfx"), "pfx-pass", "A");
    const Result imported = Admin({"--json", "import-pfx", Path("a.pfx")}, vars);
    ASSERT_EQ(imported.exit, 0) << imported.err;
    // The container name is fetched now, while standard output still goes to a file: the export
    // commands in the table need it, and their own output will be lost.
    const std::string container = Json(Admin({"--json", "list"}, vars).out, "j['groups'][0]['container']");
    const std::string noSpace =
        "ixa-admin: " + Text(LangKey::kCliStandardOutputFailed, {Text(LangKey::kCliDiskFull)}) + "\n";

    const std::vector<std::vector<std::string>> commands = {
        {"info"},
        {"--json", "info"},
        {"list"},
        {"export-cert", "--container", container},
        {"--json", "export-cert", "--container", container, "--pem"},
        {"--help"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args.back());
        // A write to /dev/full fails with "no space left on device", and the failure may show only
        // when buffered output is flushed at the end. So a command that checks nothing after its
        // last print would wrongly end with 0.
        const Result r = Admin(args, vars, nullptr, "/dev/full");
        EXPECT_EQ(r.exit, 4);
        EXPECT_EQ(r.err, noSpace);
    }
    // A command that failed keeps its own exit status, and says what was lost.
    const Result failed = Admin({"--json", "--slot", "9", "info"}, vars, nullptr, "/dev/full");
    // The slot does not exist, which gives status 3, and the lost report does not turn it into 4.
    // The one line on standard error is about the output, since the error itself was part of the
    // JSON that could not be written.
    EXPECT_EQ(failed.exit, 3);
    EXPECT_EQ(failed.err, noSpace);
}

// What the file asks of the token or of the machine is refused with its own line, as a file error.
TEST_F(CliTest, PfxFilesAskingTooMuchAreRefusedWithTheirCause) {
    const std::map<std::string, std::string> vars = {{"IXA_PIN", kUserPin}, {"IXA_PFX_PASSWORD", "pfx-pass"}};
    const std::string failed = Text(LangKey::kPfxNotImported);

    // The MAC's count is the file's last element: made at 40,000 (02 03 00 9C 40), it becomes 2^23 - 1.
    testpki::KeyPtr key = testpki::PoolRsaKey(0);
    testpki::CertPtr cert = testpki::MakeCertificate(key.get(), "Counted");
    // The key goes to a PEM file because the file under test is made by the openssl command line
    // tool, where the iteration count can be chosen.
    BIO* bio = BIO_new_file(Path("key.pem").c_str(), "w");
    ASSERT_NE(bio, nullptr);
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(bio);
    testpki::WriteFile(Path("cert.pem"), testpki::Pem(cert.get()));
    std::string output;
    ASSERT_EQ(testpki::Run("openssl pkcs12 -export -iter 40000 -inkey " + Path("key.pem") + " -in " +
                               Path("cert.pem") + " -passout pass:pfx-pass -out " + Path("counted.pfx"),
                           &output),
              0)
        << output;
    std::string counted = ReadAll(Path("counted.pfx"));
    // The replacement below works on the last bytes without parsing the file. If openssl laid it
    // out differently the patch would hit something else, so the five bytes are asserted first.
    // The 00 is there because 9C has its top bit set and would otherwise make the DER integer
    // negative.
    ASSERT_EQ(counted.substr(counted.size() - 5), std::string("\x02\x03\x00\x9c\x40", 5));
    // Three bytes replace three, so the integer and all the structures around it keep their DER
    // lengths. 7F begins with a zero bit, so the value stays positive: 8,388,607 iterations.
    counted.replace(counted.size() - 3, 3, "\x7f\xff\xff");
    testpki::WriteFile(Path("counted.pfx"), counted);
    const Result slow = Admin({"import-pfx", Path("counted.pfx")}, vars);
    EXPECT_EQ(slow.exit, 4);
    EXPECT_EQ(slow.err, "ixa-admin: " + failed + " (" +
                            Text(LangKey::kCliPfxIterations, {"1000000", "3000000"}) + ")\n");

    // A key that would sign by handing back its input.
    const BigNumPtr one(BN_new());
    BN_one(one.get());
    // Raising a number to the power one gives the number itself, which is why such a key has no
    // use for signing. The certificate for it is signed with the intact key, so that the file is
    // complete and the key is what gets refused.
    testpki::KeyPtr unusable = testpki::AlteredRsaKey(0, nullptr, one.get());
    testpki::CertOptions options;
    options.subject = {{"CN", "Exponent one"}};
    options.signer = key.get();
    testpki::CertPtr unusableCert = testpki::MakeCertificate(unusable.get(), options);
    testpki::WriteFile(Path("one.pfx"), testpki::Pkcs12(unusable.get(), unusableCert.get(), {}, "pfx-pass"));
    const Result refused = Admin({"--json", "import-pfx", Path("one.pfx")}, vars);
    EXPECT_EQ(refused.exit, 4);
    // There is no `rv` in the report: the file was turned down, not a call to the token. The error
    // joins the general line with the cause in brackets, in the same form as the refusal above.
    EXPECT_EQ(Json(refused.out, "j['exit'], 'rv' in j, j['error']"),
              "4 False " + failed + " (" + Text(LangKey::kCliPfxKeyUnusable) + ")");

    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    ASSERT_EQ(LoginUser(context, tokentest::U16(kUserPin)), kStatusOk);
    // Both refusals have to come before the first object is written. One leftover of any of the
    // three classes would show that an import had begun.
    for (const CK_OBJECT_CLASS cls : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        EXPECT_TRUE(testpki::FindObjects(context.functionList, context.session, cls).empty()) << cls;
    }
}

// A token without room for the certificate says so, with its own answer, rather than blame the keys.
TEST_F(CliTest, InstallCertOnAFullTokenSaysTheTokenIsFull) {
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    ASSERT_EQ(LoginUser(context, tokentest::U16(kUserPin)), kStatusOk);
    testpki::KeyPtr key = testpki::PoolRsaKey(1);
    testpki::KeyObjects objects;
    objects.container = "cli-container";
    objects.id = testpki::Sha1(testpki::Modulus(key.get()));
    // The matching key pair is on the token, so a missing key cannot be the reason for the
    // refusal. That leaves the lack of room for the certificate as the one obstacle.
    ASSERT_EQ(testpki::PutRsaKey(context.functionList, context.session, key.get(), objects), CKR_OK);
    testpki::DetailedCertOptions options;
    options.subject = {{"CN", "Large"}};
    options.notBefore = 1700000000;
    options.notAfter = 1800000000;
    // 70,000 bytes in one extension: more than the token's 64 KiB of public memory.
    options.extensions = {{"1.2.3.4.5", "DER:" + std::string(2 * 70000, 'A')}};
    testpki::WriteFile(Path("large.cer"),
                       testpki::Der(testpki::MakeDetailedCertificate(key.get(), options).get()));

    const Result r = Admin({"--json", "install-cert", Path("large.cer")}, {{"IXA_PIN", kUserPin}});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(Json(r.out, "j['rv'], j['error']"), "CKR_DEVICE_MEMORY " +
                                                      Text(LangKey::kCertificateNotInstalled) + " (" +
                                                      Text(LangKey::kCliTokenFull) + ")");
    // A failed install must leave no part of the certificate behind. The class is searched in the
    // session opened before the child ran.
    EXPECT_TRUE(testpki::FindObjects(context.functionList, context.session, CKO_CERTIFICATE).empty());
}

TEST_F(CliTest, InstallCertAttachesTheCertificateToItsKey) {
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    ASSERT_EQ(LoginUser(context, tokentest::U16(kUserPin)), kStatusOk);
    testpki::KeyPtr key = testpki::PoolRsaKey(1);
    testpki::KeyObjects objects;
    objects.container = "cli-container";
    // The id is the SHA-1 of the modulus, which can be computed from the certificate's public key
    // as well. The container name is set separately, so the check at the end shows that the
    // certificate took it over from the key.
    objects.id = testpki::Sha1(testpki::Modulus(key.get()));
    ASSERT_EQ(testpki::PutRsaKey(context.functionList, context.session, key.get(), objects), CKR_OK);
    testpki::CertPtr cert = testpki::MakeCertificate(key.get(), "Installed");
    // PEM text under a .cer name is accepted. The same text under .txt is refused at the end with
    // status 4, so the extension matters to install-cert and not the content alone.
    testpki::WriteFile(Path("mine.cer"), testpki::Pem(cert.get()));

    const Result r = Admin({"install-cert", Path("mine.cer")}, {{"IXA_PIN", kUserPin}});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "message: " + Text(LangKey::kCertificateInstalled) + "\n");
    const auto certs = testpki::FindObjects(context.functionList, context.session, CKO_CERTIFICATE);
    // Asserted because the next step reads an attribute of the first handle.
    ASSERT_EQ(certs.size(), 1u);
    const testpki::Bytes name =
        testpki::ReadAttribute(context.functionList, context.session, certs[0], CKA_IXA_CONTAINER_NAME);
    EXPECT_EQ(std::string(name.begin(), name.end()), "cli-container");

    testpki::WriteFile(Path("mine.txt"), testpki::Pem(cert.get()));
    EXPECT_EQ(Admin({"install-cert", Path("mine.txt")}, {{"IXA_PIN", kUserPin}}).exit, 4);
}

// A group without a name of its own goes by its container, as the window names it: a certificate
// without a CN, keys whose label is empty.
TEST_F(CliTest, ListNamesAGroupWithoutANameByItsContainer) {
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    ASSERT_EQ(LoginUser(context, tokentest::U16(kUserPin)), kStatusOk);
    CK_FUNCTION_LIST* f = context.functionList;
    testpki::KeyPtr key = testpki::PoolRsaKey(0);
    testpki::CertOptions noCn;
    noCn.subject = {{"O", "Test"}, {"C", "VN"}};
    // The certificate is a temporary that lives until the whole expression has been evaluated, so
    // the raw pointer from get() is valid during the call.
    ASSERT_EQ(testpki::PutCertificate(f, context.session, testpki::MakeCertificate(key.get(), noCn).get(),
                                      "{0AECF5DA-no-cn}"),
              CKR_OK);
    testpki::KeyObjects unlabelled;
    unlabelled.container = "{keys-unlabelled}";
    ASSERT_EQ(testpki::PutRsaKey(f, context.session, testpki::PoolRsaKey(1).get(), unlabelled), CKR_OK);

    const Result json = Admin({"--json", "list"}, {{"IXA_PIN", kUserPin}});
    ASSERT_EQ(json.exit, 0) << json.err;
    // Python prints the list of pairs in its own notation, so one comparison covers the number of
    // groups, their order, and for each one that the name equals the container.
    EXPECT_EQ(Json(json.out, "[(g['name'], g['container']) for g in j['groups']]"),
              "[('{0AECF5DA-no-cn}', '{0AECF5DA-no-cn}'), ('{keys-unlabelled}', '{keys-unlabelled}')]");
    const Result plain = Admin({"list"}, {{"IXA_PIN", kUserPin}});
    EXPECT_NE(plain.out.find("name: {0AECF5DA-no-cn}\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("name: {keys-unlabelled}\n"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("[!!"), std::string::npos) << plain.out;
}

// list names the token by its URI, and with --uris each object of a container, as other programs
// find it.
TEST_F(CliTest, ListGivesTheTokensUriAndWithUrisEachObjects) {
    WritePfx(Path("a.pfx"), "pfx-pass", "Named By Uri");
    ASSERT_EQ(
        Admin({"import-pfx", Path("a.pfx")}, {{"IXA_PIN", kUserPin}, {"IXA_PFX_PASSWORD", "pfx-pass"}}).exit,
        0);
    // The token's URI from info is the reference here: list has to report the same one, and each
    // object's URI has to begin with it.
    const std::string tokenUri = Json(Admin({"--json", "info"}).out, "j['uri']");
    const Result plain = Admin({"--json", "list"}, {{"IXA_PIN", kUserPin}});
    EXPECT_EQ(Json(plain.out, "j['uri'] == '" + tokenUri + "', 'uris' in j['groups'][0]"), "True False");

    const Result listed = Admin({"--json", "list", "--uris"}, {{"IXA_PIN", kUserPin}});
    ASSERT_EQ(listed.exit, 0) << listed.err;
    // Python joins the URIs with line feeds and the loop below splits them again. This is safe for
    // the count, since a URI contains no raw line feed.
    const std::string uris = Json(listed.out, "'\\n'.join(j['groups'][0]['uris'])");
    std::vector<std::string> lines;
    std::istringstream in(uris);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 3u) << uris;
    // The key pair and the certificate share one CKA_ID: the SHA-1 of the modulus, every byte encoded.
    const testpki::Bytes id = testpki::Sha1(testpki::Modulus(testpki::PoolRsaKey(0).get()));
    std::string encodedId;
    for (const std::uint8_t b : id) {
        // Room for a percent sign, two digits and the terminator. In the format, %% gives the sign
        // itself and %02X two upper-case digits, so the byte 0A becomes %0A.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", b);
        encodedId += hex;
    }
    // The order of the URIs is part of the expectation: certificate, public key, private key. The
    // object's label stands between the token's part and the type, so the start and the rest are
    // checked separately.
    const char* const types[] = {"cert", "public", "private"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind(tokenUri + ";object=", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(std::string(";type=") + types[i] + ";id=" + encodedId), std::string::npos)
            << lines[i];
    }
#ifdef IXA_P11TOOL
    // Another PKCS#11 program finds each object, and only it, by its URI.
    const char* const kinds[] = {"Type: X.509 Certificate", "Type: Public key", "Type: Private key"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string found;
        // The PIN goes in through GNUTLS_PIN because p11tool would otherwise ask for it, and the
        // login is needed to see the private key.
        EXPECT_EQ(testpki::Run("env GNUTLS_PIN=" + Quote(kUserPin) + " " + IXA_P11TOOL + " --provider " +
                                   IXA_SOFTTOKEN_CLIENT_MODULE + " --login --list-all " + Quote(lines[i]),
                               &found),
                  0)
            << found;
        EXPECT_NE(found.find(kinds[i]), std::string::npos) << found;
        // p11tool numbers what it lists from 0, so "Object 1:" would mean that the URI matched a
        // second object.
        EXPECT_EQ(found.find("Object 1:"), std::string::npos) << found;
    }
#endif
}

#ifdef IXA_PKCS11_TOOL
// An outside client sees what ixa-admin put on the token.
TEST_F(CliTest, Pkcs11ToolSeesTheImportedObjects) {
    WritePfx(Path("a.pfx"), "pfx-pass", "Seen By Others");
    ASSERT_EQ(
        Admin({"import-pfx", Path("a.pfx")}, {{"IXA_PIN", kUserPin}, {"IXA_PFX_PASSWORD", "pfx-pass"}}).exit,
        0);
    std::string output;
    // Standard error is merged into the output so that a failure shows what the tool complained
    // about.
    const int status =
        testpki::Run(std::string(IXA_PKCS11_TOOL) + " --module " + IXA_SOFTTOKEN_CLIENT_MODULE +
                         " -O --login --pin " + kUserPin + " 2>&1",
                     &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Certificate Object"), std::string::npos) << output;
    EXPECT_NE(output.find("Seen By Others"), std::string::npos) << output;
    EXPECT_NE(output.find("Private Key Object"), std::string::npos) << output;
    EXPECT_NE(output.find("Public Key Object"), std::string::npos) << output;
}
#endif

// ---- Key generation ------------------------------------------------------------------------------

// Every value is checked before the token is asked: a usage error leaves the token as it was.
TEST_F(CliTest, GenCsrRefusesBadValuesBeforeTheToken) {
    const std::string out = Path("user.csr");
    // Each row is refused for its arguments while the right PIN is supplied, so status 2 cannot
    // come from a missing secret. A row with an empty message has its status checked and not its
    // wording.
    const struct {
        std::vector<std::string> args;
        std::string message; // empty: not checked
    } cases[] = {
        {{"gen-csr", "--cn", "A"}, ""},
        {{"gen-csr", "--out", out}, Text(LangKey::kRequestNoCommonName)},
        {{"gen-csr", "--cn", "A", "--out", out, "--bits", "1024"}, Text(LangKey::kRequestBadKeySize)},
        {{"gen-csr", "--cn", "A", "--out", out, "--usage", "exchange"}, ""},
        {{"gen-csr", "--cn", "A", "--out", out, "--c", "VNM"},
         "Trường C của thông tin chủ thể không hợp lệ."},
        {{"gen-csr", "--cn", "A", "--out", out, "--tax-code", "0101234567", "--cccd", "001203004567"}, ""},
        {{"gen-csr", "--cn", "A", "--out", out, "--cmnd", "01234-5678"}, ""},
    };
    for (const auto& c : cases) {
        const Result r = Admin(c.args, {{"IXA_PIN", kUserPin}});
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.exit, 2) << r.err;
        if (!c.message.empty()) {
            EXPECT_EQ(r.err, "ixa-admin: " + c.message + "\n");
        }
    }
    const Result json = Admin({"--json", "gen-csr", "--cn", "A", "--out", out, "--e", "a@b"});
    // The JSON report names the subject field at fault, so a script can point at it without
    // parsing the translated sentence.
    EXPECT_EQ(Json(json.out, "j['exit'], j['field']"), "2 E");
    EXPECT_FALSE(std::filesystem::exists(out));
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    ASSERT_EQ(LoginUser(context, tokentest::U16(kUserPin)), kStatusOk);
    // Key generation is the step that cannot be undone by correcting the command line, so no
    // private key may exist after all these refusals. The missing output file above shows the same
    // for the request.
    EXPECT_EQ(testpki::FindObjects(context.functionList, context.session, CKO_PRIVATE_KEY).size(), 0u);
    EXPECT_EQ(TriesLeft().first, 3) << "no PIN was tried";
}

TEST_F(CliTest, GenCsrWritesARequestForANewKeyOnTheToken) {
    const std::string out = Path("an.csr");
    const Result r = Admin({"--json", "gen-csr", "--cn", "Nguyễn Văn An", "--o", "Công ty Đông Á",
                            "--tax-code", "0101234567-001", "--usage", "sign+exchange", "--out", out},
                           {{"IXA_PIN", kUserPin}});
    ASSERT_EQ(r.exit, 0) << r.err;
    std::string message = Text(LangKey::kRequestDone);
    // This text marks the place of the file name with %s, which Text() does not fill, so it is
    // replaced here by hand. Two is the length of the marker.
    message.replace(message.find("%s"), 2, out);
    EXPECT_EQ(Json(r.out, "j['message']"), message);
    EXPECT_EQ(Json(r.out, "j['file'], j['format'], j['bits'], j['usage']"), out + " PEM 2048 sign+exchange");
    std::string said;
    // openssl checks the request's signature with the public key inside it. This proves that the
    // signature made on the token fits the key in the request, which reading the fields alone
    // would not.
    EXPECT_EQ(testpki::Run("openssl req -verify -noout -in " + Quote(out), &said), 0) << said;
    EXPECT_EQ(
        testpki::Run("openssl req -noout -subject -nameopt utf8,sep_comma_plus -in " + Quote(out), &said), 0);
    // C=VN appears although no country was given, so it is the default. The tax code goes into UID
    // with the prefix "MST:", and the suffix "-001" is kept.
    EXPECT_EQ(said, "subject=C=VN,O=Công ty Đông Á,CN=Nguyễn Văn An,UID=MST:0101234567-001\n");

    // The key is in the container the report names.
    const std::string container = Json(r.out, "j['container']");
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    ASSERT_EQ(LoginUser(context, tokentest::U16(kUserPin)), kStatusOk);
    const auto keys = testpki::FindObjects(context.functionList, context.session, CKO_PRIVATE_KEY);
    // One private key and no more: the command made a single pair. Its container attribute must
    // equal the name in the report, since that name is what a caller uses to address the key
    // later.
    ASSERT_EQ(keys.size(), 1u);
    const testpki::Bytes name =
        testpki::ReadAttribute(context.functionList, context.session, keys[0], CKA_IXA_CONTAINER_NAME);
    EXPECT_EQ(std::string(name.begin(), name.end()), container);

    // Text for people, DER on request.
    const Result der =
        Admin({"gen-csr", "--cn", "B", "--der", "--out", Path("b.der")}, {{"IXA_PIN", kUserPin}});
    ASSERT_EQ(der.exit, 0) << der.err;
    EXPECT_NE(der.out.find("container: {"), std::string::npos) << der.out;
    EXPECT_NE(der.out.find("file: " + Path("b.der") + "\n"), std::string::npos) << der.out;
    EXPECT_EQ(testpki::Run("openssl req -verify -noout -inform DER -in " + Quote(Path("b.der")), &said), 0)
        << said;

    // A token that refuses, or goes, while it generates: the token's answer and the exit status of each.
    const struct {
        // Each fault replaces the return value of the first key generation. 0x6 is
        // CKR_FUNCTION_FAILED and gives status 1, a refusal; 0x32 is CKR_DEVICE_REMOVED and gives
        // status 3, as for a token that was not there to begin with.
        const char* fault;
        std::string expected;
    } faults[] = {
        {"C_GenerateKeyPair:1:0x6", "1 CKR_FUNCTION_FAILED " + Text(LangKey::kRequestTokenRefused)},
        {"C_GenerateKeyPair:1:0x32", "3 CKR_DEVICE_REMOVED " + Text(LangKey::kRequestTokenRemoved)},
    };
    for (const auto& f : faults) {
        const Result failed = Admin({"--json", "gen-csr", "--cn", "C", "--out", Path("c.csr")},
                                    {{"IXA_PIN", kUserPin}, {"IXA_FAULTWRAP_FAULTS", f.fault}});
        EXPECT_EQ(Json(failed.out, "j['exit'], j['rv'], j['error']"), f.expected) << f.fault;
    }
}

// ---- Repeated and interrupted commands, and check ---------------------------------------------------

// The token's certificates, public keys and private keys, and how many containers they are in.
struct TokenCounts {
    std::size_t certificates = 0, publicKeys = 0, privateKeys = 0, containers = 0;
    // Comparing all four counts at once lets a test state the whole content of the token in one
    // line, such as {1, 1, 1, 1} for one complete container.
    bool operator==(const TokenCounts&) const = default;
};

// GoogleTest uses this operator to print the two sides of a failed comparison; without it the
// message would show raw bytes.
std::ostream& operator<<(std::ostream& os, const TokenCounts& c) {
    return os << c.certificates << " cert, " << c.publicKeys << " public, " << c.privateKeys << " private in "
              << c.containers << " container(s)";
}

// Opens its own session each time, so it sees the token as the last child left it. The login is
// needed because private keys are hidden from a session that is not logged in, and the count would
// come out too low.
TokenCounts CountObjects() {
    TokenContext context;
    EXPECT_EQ(OpenTokenSession(context), kSessionOpen);
    EXPECT_EQ(LoginUser(context, tokentest::U16(kUserPin)), kStatusOk);
    TokenCounts counts;
    // A set keeps each container name once, so three objects of one container count as one.
    // Objects without a name share one entry, which is why the state with a nameless certificate
    // still expects one container.
    std::set<testpki::Bytes> containers;
    // Each class is paired with a pointer to the field it fills, so one loop does the counting for
    // all three.
    for (const auto& [cls, count] :
         {std::pair{CKO_CERTIFICATE, &counts.certificates}, std::pair{CKO_PUBLIC_KEY, &counts.publicKeys},
          std::pair{CKO_PRIVATE_KEY, &counts.privateKeys}}) {
        for (const CK_OBJECT_HANDLE h : testpki::FindObjects(context.functionList, context.session, cls)) {
            ++*count;
            containers.insert(
                testpki::ReadAttribute(context.functionList, context.session, h, CKA_IXA_CONTAINER_NAME));
        }
    }
    counts.containers = containers.size();
    return counts;
}

// A token pulled out after the first `calls` object creations: every later creation and every
// deletion fails, so nothing is taken back, as after a kill at that moment.
std::string CutAfterCreations(int calls) {
    // The call number is where the failures begin, and "repeat" keeps them going. With calls = 1
    // the first part reads C_CreateObject:2:0x32:repeat: the first object is written and all later
    // ones are refused. The second part stops the clean-up that would otherwise remove that first
    // object.
    return "C_CreateObject:" + std::to_string(calls + 1) + ":0x32:repeat,C_DestroyObject:1:0x32:repeat";
}

// Adds the reading of a check report to the CLI fixture, for tests that break a token on purpose
// and then repair it or run the command again.
class RepeatCliTest : public CliTest {
protected:
    // The exit status of `check --json` and the problem words it names, space-separated.
    static std::string CheckWords(const Result& r) {
        // The status and the words form one string, such as "1 lone-public-key". A token without
        // problems gives "0 " with the blank at the end, since joining nothing leaves an empty
        // text; get() with a default covers a report that has no list.
        return std::to_string(r.exit) + " " +
               Json(r.out, "' '.join(p['problem'] for p in j.get('problems', []))");
    }
};

TEST_F(RepeatCliTest, ImportAndInstallRunAgainCompleteTheContainerWithoutDuplicates) {
    const testpki::Bytes der = WritePfx(Path("a.pfx"), "pfx-pass", "Lặp lại");
    const std::map<std::string, std::string> vars = {{"IXA_PIN", kUserPin}, {"IXA_PFX_PASSWORD", "pfx-pass"}};
    testpki::WriteFile(Path("a.cer"), der);
    // The goal of each round: one certificate, one public and one private key, all in one
    // container. A repeated import that wrote a second copy would show as a count above 1.
    const TokenCounts whole{1, 1, 1, 1};

    // The import cut after each of its writes (public key, private key; the certificate is the last),
    // then run again. Each state is one check names, or a whole keys-only container.
    const struct {
        // How many objects reach the token before it fails, what is then on it, and what check
        // says. After two writes the pair is complete and lacks just its certificate, which check
        // accepts as a normal state; after one write the public key is alone and is reported.
        int writes;
        TokenCounts cut;
        std::string check;
    } cuts[] = {
        {0, {0, 0, 0, 0}, "0 "},
        {1, {0, 1, 0, 1}, "1 lone-public-key"},
        {2, {0, 1, 1, 1}, "0 "},
    };
    for (const auto& cut : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(cut.writes) + " writes");
        // A copy, so that the fault list applies to this one import and the commands after it run
        // without it.
        auto faulty = vars;
        faulty["IXA_FAULTWRAP_FAULTS"] = CutAfterCreations(cut.writes);
        EXPECT_NE(Admin({"import-pfx", Path("a.pfx")}, faulty).exit, 0);
        EXPECT_EQ(CountObjects(), cut.cut);
        EXPECT_EQ(CheckWords(Admin({"--json", "check"}, vars)), cut.check);
        const Result again = Admin({"--json", "import-pfx", Path("a.pfx")}, vars);
        EXPECT_EQ(again.exit, 0) << again.err;
        // "completed" tells whether the import found something to build on. With no earlier write
        // there was nothing, so it is False, although the container ends up the same in all three
        // rounds.
        EXPECT_EQ(Json(again.out, "j['completed']"), cut.writes > 0 ? "True" : "False");
        EXPECT_EQ(CountObjects(), whole);
        EXPECT_EQ(CheckWords(Admin({"--json", "check"}, vars)), "0 ");

        // Once whole, the same file again and its certificate again change nothing, and say so.
        const Result twice = Admin({"--json", "import-pfx", Path("a.pfx")}, vars);
        // An empty list of written objects is the proof that nothing was touched. "completed" is
        // True here because the container was found on the token.
        EXPECT_EQ(Json(twice.out, "j['completed'], j['written']"), "True []");
        EXPECT_EQ(Json(twice.out, "j['message']"), Text(LangKey::kCliAlreadyOnToken));
        const Result installed = Admin({"--json", "install-cert", Path("a.cer")}, vars);
        EXPECT_EQ(installed.exit, 0) << installed.err;
        EXPECT_EQ(Json(installed.out, "j['unchanged']"), "True");
        EXPECT_EQ(Json(installed.out, "j['message']"), Text(LangKey::kCliAlreadyAttached));
        EXPECT_EQ(CountObjects(), whole);
        // The next round expects an empty token, so the container is removed under the name the
        // report gave. It is asserted because a leftover would make the next counts wrong for a
        // reason that has nothing to do with the cut.
        ASSERT_EQ(Admin({"delete", "--container", Json(again.out, "j['container']")}, vars).exit, 0);
    }
}

TEST_F(RepeatCliTest, AReplacementCutShortIsNamedAndFinishedByRunningItAgain) {
    WritePfx(Path("a.pfx"), "pfx-pass", "Cũ");
    const std::map<std::string, std::string> vars = {{"IXA_PIN", kUserPin}, {"IXA_PFX_PASSWORD", "pfx-pass"}};
    ASSERT_EQ(Admin({"import-pfx", Path("a.pfx")}, vars).exit, 0);
    // Pool key 0 is also the key inside the file that WritePfx() made, so the new certificate
    // belongs to the container already on the token. Its subject and serial differ, which makes it
    // a replacement and not the same certificate again.
    testpki::KeyPtr key = testpki::PoolRsaKey(0);
    testpki::CertOptions renewed;
    renewed.subject = {{"CN", "Mới"}};
    renewed.serial = 2;
    const testpki::Bytes newer = testpki::Der(testpki::MakeCertificate(key.get(), renewed).get());
    testpki::WriteFile(Path("new.cer"), newer);

    // The new certificate is written, the old one cannot go: two certificates for one key.
    auto cut = vars;
    // Creation works and each deletion fails. The state this leaves also shows the order of the
    // writes: the new certificate goes on before the old one is taken off, so a cut at this point
    // leaves two certificates and not none.
    cut["IXA_FAULTWRAP_FAULTS"] = "C_DestroyObject:1:0x32:repeat";
    EXPECT_EQ(Admin({"install-cert", Path("new.cer")}, cut).exit, 1);
    EXPECT_EQ(CountObjects(), (TokenCounts{2, 1, 1, 1}));
    EXPECT_EQ(CheckWords(Admin({"--json", "check"}, vars)), "1 duplicate-certificate");

    // The same command again has to finish the job although the new certificate is already there.
    // It cannot stop at "already attached", because the old one is still in the container.
    const Result again = Admin({"install-cert", Path("new.cer")}, vars);
    EXPECT_EQ(again.exit, 0) << again.err;
    EXPECT_EQ(CountObjects(), (TokenCounts{1, 1, 1, 1}));
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    ASSERT_EQ(LoginUser(context, tokentest::U16(kUserPin)), kStatusOk);
    const auto certs = testpki::FindObjects(context.functionList, context.session, CKO_CERTIFICATE);
    ASSERT_EQ(certs.size(), 1u);
    // The counts would also fit if the wrong certificate had been deleted, so the value of the one
    // that remains is compared with the new file.
    EXPECT_EQ(testpki::ReadAttribute(context.functionList, context.session, certs[0], CKA_VALUE), newer);
}

TEST_F(RepeatCliTest, GenCsrForAContainerSignsARequestForItsKeyPair) {
    TokenContext context;
    ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
    ASSERT_EQ(LoginUser(context, tokentest::U16(kUserPin)), kStatusOk);
    testpki::KeyPtr whole = testpki::PoolRsaKey(1);
    testpki::KeyPtr lone = testpki::PoolRsaKey(2);
    // The complete pair needs no preparation by the command. The second key, set up below without
    // its public half, does: the counts after the loop show that the missing object was added.
    testpki::KeyObjects pair;
    pair.container = "{keys}";
    pair.id = testpki::Sha1(testpki::Modulus(whole.get()));
    ASSERT_EQ(testpki::PutRsaKey(context.functionList, context.session, whole.get(), pair), CKR_OK);
    // A private key alone, as older versions could leave it: its public key is written before any
    // request names it.
    testpki::KeyObjects privateOnly;
    privateOnly.container = "{lone}";
    privateOnly.publicKey = false;
    ASSERT_EQ(testpki::PutRsaKey(context.functionList, context.session, lone.get(), privateOnly), CKR_OK);
    const std::map<std::string, std::string> vars = {{"IXA_PIN", kUserPin}};

    for (const auto& [container, key] : {std::pair{"{keys}", whole.get()}, std::pair{"{lone}", lone.get()}}) {
        SCOPED_TRACE(container);
        const std::string out = Path("renew.csr");
        // What a run killed in the middle of its write left beside the file goes.
        const std::string stray = Path(".renew.csr.0123456789abcdef.tmp");
        // The name follows the pattern of a temporary file for renew.csr: a dot, the target's
        // name, sixteen hex digits and .tmp. It is written anew in each round, so both containers
        // are checked for the clean-up.
        testpki::WriteFile(stray, "half a request");
        const Result r =
            Admin({"--json", "gen-csr", "--container", container, "--cn", "Gia hạn", "--out", out}, vars);
        ASSERT_EQ(r.exit, 0) << r.err << r.out;
        EXPECT_EQ(Json(r.out, "j['container'], j['newKey']"), std::string(container) + " False");
        EXPECT_FALSE(std::filesystem::exists(stray));
        std::string said;
        EXPECT_EQ(testpki::Run("openssl req -verify -noout -in " + Quote(out), &said), 0) << said;
        ASSERT_EQ(testpki::Run("openssl req -noout -modulus -in " + Quote(out), &said), 0);
        // The test's hex text is raised to upper case because openssl prints the modulus that way.
        // Comparing it with the pool key shows that the request is for the key in the named
        // container and not for a newly made one.
        std::string modulus = testpki::Hex(testpki::Modulus(key));
        std::transform(modulus.begin(), modulus.end(), modulus.begin(), ::toupper);
        EXPECT_EQ(said, "Modulus=" + modulus + "\n");
    }
    EXPECT_EQ(CountObjects(), (TokenCounts{0, 2, 2, 2})) << "no key was made, the lone one completed";

    // A container that is not on the token is answered with status 1, after looking. The other two
    // are refused as usage errors: a key size has no place beside a pair that already exists, and
    // a container must have a name.
    const struct {
        std::vector<std::string> args;
        int exit;
    } refused[] = {
        {{"gen-csr", "--container", "{none}", "--cn", "A", "--out", Path("x.csr")}, 1},
        {{"gen-csr", "--container", "{keys}", "--bits", "4096", "--cn", "A", "--out", Path("x.csr")}, 2},
        {{"gen-csr", "--container", "", "--cn", "A", "--out", Path("x.csr")}, 2},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(Admin(r.args, vars).exit, r.exit) << r.args[2];
    }
    // None of the refused commands may leave an output file, not even an empty one that could be
    // taken for a request.
    EXPECT_FALSE(std::filesystem::exists(Path("x.csr")));
}

TEST_F(RepeatCliTest, CheckNamesEveryBrokenContainerAndRepairMakesThemWhole) {
    testpki::KeyPtr key = testpki::PoolRsaKey(3);
    const testpki::Bytes cert = testpki::Der(testpki::MakeCertificate(key.get(), "Hỏng").get());
    // The subject is needed in DER on its own because this form of PutCertificate() takes the
    // certificate as bytes and is handed the subject beside them.
    const testpki::Bytes subject = testpki::DerName({{"CN", "Hỏng"}});
    // Each state on a fresh token: how to make it, what check names, what is left after the repair.
    const struct {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture anything and get session,
        // key, certificate and subject as arguments. An ASSERT_ inside one of them returns from
        // the lambda and not from the test; the checks in the loop then run against a half-made
        // state.
        void (*make)(CK_FUNCTION_LIST*, CK_SESSION_HANDLE, EVP_PKEY*, const testpki::Bytes&,
                     const testpki::Bytes&);
        std::string found;
        // What repair does depends on what can still be used. A lone private key gets its public
        // key back, a public key and certificate without a private key are removed, and one of two
        // equal certificates goes. A certificate without a container name is left in place, so the
        // status stays 1 for that row.
        TokenCounts repaired;
        int repairExit;
    } states[] = {
        {"lone private key",
         [](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, EVP_PKEY* k, const testpki::Bytes&,
            const testpki::Bytes&) {
             testpki::KeyObjects o;
             o.container = "{c}";
             o.publicKey = false;
             ASSERT_EQ(testpki::PutRsaKey(f, s, k, o), CKR_OK);
         },
         "1 lone-private-key",
         {0, 1, 1, 1},
         0},
        {"lone public key with a certificate",
         [](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, EVP_PKEY* k, const testpki::Bytes& c,
            const testpki::Bytes& n) {
             testpki::KeyObjects o;
             o.container = "{c}";
             o.privateKey = false;
             ASSERT_EQ(testpki::PutRsaKey(f, s, k, o), CKR_OK);
             ASSERT_EQ(testpki::PutCertificate(f, s, c, n, "{c}"), CKR_OK);
         },
         "1 lone-public-key certificate-without-key",
         {0, 0, 0, 0},
         0},
        {"the same certificate twice",
         [](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, EVP_PKEY* k, const testpki::Bytes& c,
            const testpki::Bytes& n) {
             testpki::KeyObjects o;
             o.container = "{c}";
             ASSERT_EQ(testpki::PutRsaKey(f, s, k, o), CKR_OK);
             ASSERT_EQ(testpki::PutCertificate(f, s, c, n, "{c}"), CKR_OK);
             ASSERT_EQ(testpki::PutCertificate(f, s, c, n, "{c}"), CKR_OK);
         },
         "1 duplicate-certificate",
         {1, 1, 1, 1},
         0},
        {"a certificate without a container name",
         [](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, EVP_PKEY*, const testpki::Bytes& c,
            const testpki::Bytes& n) { ASSERT_EQ(testpki::PutCertificate(f, s, c, n, ""), CKR_OK); },
         "1 no-container-name",
         {1, 0, 0, 1},
         1},
    };
    const std::map<std::string, std::string> vars = {{"IXA_PIN", kUserPin}};
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        {
            TokenContext context;
            ASSERT_EQ(OpenTokenSession(context), kSessionOpen);
            ASSERT_EQ(LoginUser(context, tokentest::U16(kUserPin)), kStatusOk);
            // Each state starts from an empty token.
            for (const CK_OBJECT_CLASS cls : {CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
                for (const CK_OBJECT_HANDLE h :
                     testpki::FindObjects(context.functionList, context.session, cls)) {
                    // Asserted, because an object left from the row before would add problem words
                    // or counts that do not belong to this state.
                    ASSERT_EQ(context.functionList->C_DestroyObject(context.session, h), CKR_OK);
                }
            }
            // Runs while the context is logged in, which writing a private key requires. The
            // enclosing block then ends, so this context is gone before the child commands start.
            state.make(context.functionList, context.session, key.get(), cert, subject);
        }
        const Result found = Admin({"--json", "check"}, vars);
        EXPECT_EQ(CheckWords(found), state.found) << found.out;
        const Result table = Admin({"check"}, vars);
        EXPECT_EQ(table.exit, 1);
        // The plain form is a table that begins with the heading of its container column. The
        // status is the same 1 as in the JSON form.
        EXPECT_EQ(table.out.rfind(Text(LangKey::kCliColumnContainer) + "  ", 0), 0u) << table.out;

        // A script must confirm; without --yes nothing is touched.
        const TokenCounts before = CountObjects();
        // Without --yes the repair is refused as a usage error even though the PIN is right. The
        // counts taken before and after show that it did not start.
        EXPECT_EQ(Admin({"check", "--repair"}, vars).exit, 2);
        EXPECT_EQ(CountObjects(), before);
        const Result repaired = Admin({"--json", "--yes", "check", "--repair"}, vars);
        EXPECT_EQ(repaired.exit, state.repairExit) << repaired.out << repaired.err;
        EXPECT_EQ(CountObjects(), state.repaired);
        // A last check on the token itself: 0 where repair fixed everything, and still 1 for the
        // state it cannot fix, the same status that repair gave.
        EXPECT_EQ(Admin({"check"}, vars).exit, state.repairExit);
    }
}

// ---- Waiting -------------------------------------------------------------------------------------

// The wait blocks in the module's C_WaitForSlotEvent, which answers CKR_OK once, at the change; a module
// without events (CKR_FUNCTION_NOT_SUPPORTED) is polled and gives the same answers.
TEST_F(CliTest, WaitReturnsWhenATokenIsPluggedOrPulled) {
    const std::string tool = Quote(IXA_SOFTTOKEN_TOOL_PATH) + " --dir " + Quote(env.directory());
    const std::string log = Path("calls.log");
    struct Case {
        // The fault list for one round, and whether the module's own event call is expected to
        // succeed in it. In the second round each call returns 0x54 and the program has to find
        // the change by asking repeatedly.
        std::string faults;
        bool blocks;
    };
    softtoken::UnplugToken(env.directory(), tokenId); // each round plugs it in and pulls it out again
    for (const Case& c : {Case{"", true}, Case{"C_WaitForSlotEvent:1:0x54:repeat", false}}) {
        SCOPED_TRACE(c.faults);
        std::remove(log.c_str());
        const std::string admin = "env IXA_FAULTWRAP_LOG=" + Quote(log) +
                                  " IXA_FAULTWRAP_FAULTS=" + Quote(c.faults) + " " + Quote(IXA_ADMIN_PATH);
        std::string output;
        // The subshell in the background changes the token one second after the wait has begun.
        // The final "wait" is the shell's own: it holds the command until that subshell has ended,
        // so a late plug cannot disturb the next step. It also makes the shell's status 0 whatever
        // ixa-admin returned, so the JSON event below is the real proof.
        EXPECT_EQ(testpki::Run("(sleep 1; " + tool + " plug " + tokenId + " >/dev/null) & " + admin +
                                   " --json wait --timeout 20; wait",
                               &output),
                  0);
        EXPECT_EQ(Json(output, "j['event'], j['serial']"), "inserted " + tokenId);
        const std::string calls = ReadAll(log);
        // Each line of the log ends in the return value of the call. 0x0 is CKR_OK, expected when
        // the module reports events. 0x8 is CKR_NO_EVENT, the answer to a call that does not
        // block, and its absence shows that the program did not use that form.
        EXPECT_EQ(calls.find("C_WaitForSlotEvent 0x0\n") != std::string::npos, c.blocks) << calls;
        EXPECT_EQ(calls.find("C_WaitForSlotEvent 0x8\n"), std::string::npos) << calls; // never CKF_DONT_BLOCK

        EXPECT_EQ(testpki::Run("(sleep 1; " + tool + " unplug " + tokenId + " >/dev/null) & " + admin +
                                   " --json wait --removed --timeout 20; wait",
                               &output),
                  0);
        EXPECT_EQ(Json(output, "j['event']"), "removed");
        // The time limit holds while the module blocks: C_Finalize ends its wait.
        std::remove(log.c_str());
        // There is no shell "wait" after this command, so the 3 is the program's own status for a
        // time that ran out. The limit is a fraction of a second, which the option accepts.
        EXPECT_EQ(testpki::Run(admin + " wait --timeout 0.3 2>/dev/null"), 3);
        // The log was removed just before, so the call found here belongs to the run that timed
        // out. In the polling round no thread is stuck in the module, and a successful C_Finalize
        // must not appear in the log.
        EXPECT_EQ(ReadAll(log).find("C_Finalize 0x0") != std::string::npos, c.blocks);
    }
}

// A process of ixa-admin that blocks (waiting for a token) shows its limits in /proc: no core file,
// hard limit included. Whether it is also undumpable only shows to a user other than root; the
// function itself is checked in-process by the base tests.
TEST_F(CliTest, AdminRunsWithoutCoreFiles) {
    rlimit inherited{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &inherited), 0);
    // With a hard limit of 0 the child would inherit exactly the values the test looks for, and it
    // would pass even if the program did nothing.
    if (inherited.rlim_max == 0) {
        GTEST_SKIP() << "the hard core limit is already 0 here: nothing to tell apart";
    }
    // fork and execl instead of std::system(), so that the process id is that of ixa-admin and not
    // of a shell in between; the id is needed to find its limits in /proc. After the fork the
    // child calls open, dup2, execl and _exit, and no more.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // The command must still be running while its limits are read. 120 seconds outlast the
        // loop below, whose pauses add up to at most 1000 times 20 ms, or 20 seconds.
        execl(IXA_ADMIN_PATH, IXA_ADMIN_PATH, "wait", "--timeout", "120", static_cast<char*>(nullptr));
        // Reached when the program could not be started. _exit() skips the exit handlers and the
        // flushing of buffers copied from the test process, which would otherwise print its output
        // twice.
        _exit(127);
    }
    // The limits line reads "Max core file size  SOFT  HARD  bytes"; it changes once main() has run.
    std::string line;
    bool guarded = false;
    for (int attempt = 0; attempt < 1000 && !guarded; ++attempt) {
        const std::string limits = ReadAll("/proc/" + std::to_string(child) + "/limits");
        const std::size_t at = limits.find("Max core file size");
        if (at == std::string::npos) {
            break; // the process is gone
        }
        line = limits.substr(at, limits.find('\n', at) - at);
        // The title itself contains blanks, so it is cut off by its length first. The next two
        // words are then the soft and the hard limit.
        std::istringstream words(line.substr(std::strlen("Max core file size")));
        std::string soft, hard;
        words >> soft >> hard;
        // Both must be 0: a soft limit alone could be raised again by the process, up to the hard
        // one. Before the child's main() has set them the line shows the inherited values, so a
        // first look that fails means nothing and the loop tries again.
        guarded = soft == "0" && hard == "0";
        if (!guarded) {
            usleep(20 * 1000);
        }
    }
    // The child has not been waited for yet, so its id cannot have been given to another process,
    // even if it has already ended. waitpid() then collects it, so that no zombie stays behind.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(guarded) << line;
}

TEST_F(CliTest, UsageErrorsAreExitTwo) {
    // Four ways to get the command line wrong: no command, an unknown one, an option that belongs
    // to another command, and a missing argument.
    EXPECT_EQ(Admin({}).exit, 2);
    EXPECT_EQ(Admin({"frobnicate"}).exit, 2);
    EXPECT_EQ(Admin({"list", "--label", "x"}).exit, 2);
    EXPECT_EQ(Admin({"rename"}).exit, 2);

    // An option with a value given twice, or a time to wait that is not a number of seconds: refused
    // before anything runs, naming the option.
    const struct {
        std::vector<std::string> args;
        const char* named;
    } refused[] = {
        {{"--slot", "1", "--slot", "2", "info"}, "--slot"},
        {{"--serial=A", "info", "--serial", "A"}, "--serial"},
        {{"--slot=", "info"}, "--slot"},
        {{"list", "--pin-file", Path("a"), "--pin-file=" + Path("b")}, "--pin-file"},
        {{"export-cert", "--container", "x", "-o", "a.cer", "-o", "b.cer"}, "-o"},
        {{"wait", "--timeout", "nan"}, "--timeout"},
        {{"wait", "--timeout", "inf"}, "--timeout"},
        {{"wait", "--timeout", "-1"}, "--timeout"},
        {{"wait", "--timeout", "1x"}, "--timeout"},
        {{"wait", "--timeout", ""}, "--timeout"},
        {{"wait", "--timeout", "1e3"}, "--timeout"},
        {{"wait", "--timeout", "0x10"}, "--timeout"},
        {{"wait", "--timeout", "."}, "--timeout"},
        {{"wait", "--timeout", "1", "--timeout", "2"}, "--timeout"},
    };
    for (const auto& c : refused) {
        // The PIN is supplied so that the command lacks nothing else. Status 2 then comes from the
        // option, and the message has to begin with the option's name followed by a blank.
        const Result r = Admin(c.args, {{"IXA_PIN", kUserPin}});
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(r.err.rfind(std::string("ixa-admin: ") + c.named + " ", 0), 0u) << r.err;
    }
    // A repeated flag means what one does.
    const Result twice = Admin({"--json", "info", "--json"});
    EXPECT_EQ(Json(twice.out, "j['ok']"), "True") << twice.err;
    // Zero is a valid time: the wait ends with 3, the status of a wait that ran out, and not with
    // the 2 of a bad value.
    EXPECT_EQ(Admin({"wait", "--timeout", "0"}).exit, 3);

    const Result help = Admin({"--help"});
    EXPECT_EQ(help.exit, 0);
    for (const std::string& word :
         {std::string("IXA_PIN"), std::string("IXA_PFX_PASSWORD"), Text(LangKey::kCliHelpExitStatus),
          std::string("import-pfx"), std::string("--serial")}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
}

// ixa-admin speaks the language it is given: Vietnamese by default, English when asked. What a script
// reads (JSON keys, statuses, option names) is the same in both.
TEST_F(CliTest, HelpAndErrorsComeInTheChosenLanguage) {
    // Letters only Vietnamese writes; English text stays within ASCII.
    const auto vietnamese = [](const std::string& text) {
        // One of these letters is enough. Each is searched for as its whole UTF-8 sequence, so no
        // single byte can give a false match.
        for (const char* letter : {"ệ", "ố", "ữ", "ạ", "đ", "ẽ", "ớ", "ơ", "ư"}) {
            if (text.find(letter) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    const auto ascii = [](const std::string& text) {
        return std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    const struct {
        const char* name;
        std::map<std::string, std::string> vars;
        bool english;
    } languages[] = {
        {"default", {{"IXA_LANGUAGE_FILE", ""}}, false},
        {"vi", {{"IXA_LANGUAGE_FILE", ""}, {"IXA_LANGUAGE", "vi"}}, false},
        {"en", {{"IXA_LANGUAGE_FILE", ""}, {"IXA_LANGUAGE", "en"}}, true},
    };
    for (const auto& language : languages) {
        SCOPED_TRACE(language.name);
        const Result help = Admin({"--help"}, language.vars);
        EXPECT_EQ(help.exit, 0);
        EXPECT_NE(help.out.find("import-pfx FILE"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("--timeout SECONDS"), std::string::npos);
        EXPECT_EQ(help.out.find("[7"), std::string::npos) << "every text was found: " << help.out;
        EXPECT_EQ(help.out.find("[8"), std::string::npos) << help.out;

        const Result timeout = Admin({"wait", "--timeout", "soon"}, language.vars);
        // The argument "soon" is no number, so the refusal has to name the option and quote the
        // word back. Both parts are the same in each language, while the sentence around them is
        // not.
        EXPECT_EQ(timeout.exit, 2);
        EXPECT_NE(timeout.err.find("--timeout"), std::string::npos) << timeout.err;
        EXPECT_NE(timeout.err.find("soon"), std::string::npos) << timeout.err;
        const Result json = Admin({"--json", "wait", "--timeout", "soon"}, language.vars);
        // The set of keys is fixed: the same four names in each language, and nothing added. The
        // text under `error` is translated, so it is not compared here.
        EXPECT_EQ(Json(json.out, "sorted(j.keys()), j['command'], j['ok']"),
                  "['command', 'error', 'exit', 'ok'] wait False");
        const Result unknown = Admin({"frobnicate"}, language.vars);
        EXPECT_NE(unknown.err.find("frobnicate"), std::string::npos) << unknown.err;

        // The language check runs on three outputs that come about in different ways: the help
        // page, an error about a value and an error about an unknown command. One text left
        // untranslated as a whole would be caught here; a stray English word in a Vietnamese text
        // would not.
        for (const std::string* text : {&help.out, &timeout.err, &unknown.err}) {
            if (language.english) {
                EXPECT_TRUE(ascii(*text)) << *text;
            } else {
                EXPECT_TRUE(vietnamese(*text)) << *text;
            }
        }
    }
    EXPECT_NE(Admin({"--help"}, {{"IXA_LANGUAGE_FILE", ""}, {"IXA_LANGUAGE", "en"}}).out.find("Exit status:"),
              std::string::npos);
}

// What the libraries below the command line refuse (a file, a secret, a URI) is told in the chosen
// language too: the Vietnamese holds none of the English it once did, the English says it plainly.
TEST_F(CliTest, FileSecretAndUriCausesComeInTheChosenLanguage) {
    const std::string dir = env.directory() + "/";
    ASSERT_TRUE(std::filesystem::create_directory(Path("d1")));
    // 5000 bytes are over the limit of 4096 that the message quotes. The file ends its line with a
    // line feed and the text for standard input does not, so the limit has to hold without waiting
    // for the end of the line.
    testpki::WriteFile(Path("l1"), std::string(5000, '7') + "\n");
    const std::string longInput(5000, '7');
    const std::string limit = "4096";
    const std::string userPin = Text(LangKey::kCliSecretUserPin);
    // Fills the %s of the translated text with the path, as the program does; Text() handles
    // numbered places alone.
    const auto notWritten = [](const std::string& path) {
        std::string text = Text(LangKey::kRequestFileNotWritten);
        return text.replace(text.find("%s"), 2, path);
    };
    const std::map<std::string, std::string> pin = {{"IXA_PIN", kUserPin}};
    // The Vietnamese line is put together from the language entries, which pins how the parts are
    // nested, while the English line is written out in full, which pins the words themselves.
    // `input` is handed to Admin() as it is, so nullptr means an empty standard input.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> vars;
        const std::string* input;
        int exit;
        std::string vietnamese;
        std::string english; // DIR/ stands for the test's folder
    } kCases[] = {
        {"a PIN file that is missing",
         {"list", "--pin-file", Path("m1")},
         {},
         nullptr,
         4,
         Text(LangKey::kCliSecretUnreadable, {userPin, Path("m1"), Text(LangKey::kCliNoSuchFile)}),
         "cannot read the user PIN from DIR/m1: no such file or folder"},
        {"a folder as the PIN file",
         {"list", "--pin-file", Path("d1")},
         {},
         nullptr,
         4,
         Text(LangKey::kCliSecretUnreadable,
              {userPin, Path("d1"),
               Text(LangKey::kCliIsFolder) + " (" + Text(LangKey::kCliSecretUseDash) + ")"}),
         "cannot read the user PIN from DIR/d1: a folder, not a file (give - to read standard input)"},
        {"a PIN file's line too long",
         {"list", "--pin-file", Path("l1")},
         {},
         nullptr,
         4,
         Text(LangKey::kCliSecretLineTooLong, {Path("l1"), limit}),
         "DIR/l1: the first line is longer than 4096 bytes"},
        {"a line too long on standard input",
         {"list", "--pin-file", "-"},
         {},
         &longInput,
         4,
         Text(LangKey::kCliSecretLineTooLong, {Text(LangKey::kCliStandardInput), limit}),
         "standard input: the first line is longer than 4096 bytes"},
        {"no new PIN and no terminal",
         {"change-pin"},
         pin,
         nullptr,
         2,
         Text(LangKey::kCliSecretNotGiven,
              {Text(LangKey::kCliSecretNewUserPin), "IXA_NEW_PIN", "--new-pin-file"}),
         "no new user PIN given: set IXA_NEW_PIN, name a file with --new-pin-file, or run in a terminal"},
        {"a request file in a missing folder",
         {"gen-csr", "--cn", "A", "--out", Path("m1/r.csr")},
         pin,
         nullptr,
         4,
         notWritten(Path("m1/r.csr")) + " (" + Text(LangKey::kCliNoSuchFile) + ")",
         "The certificate request could not be written to the file DIR/m1/r.csr (no such file or "
         "folder)"},
        {"a folder as the request file",
         {"gen-csr", "--cn", "A", "--out", Path("d1")},
         pin,
         nullptr,
         4,
         notWritten(Path("d1")) + " (" + Text(LangKey::kCliIsFolder) + ")",
         "The certificate request could not be written to the file DIR/d1 (a folder, not a file)"},
        {"a URI with a space",
         {"--token", "pkcs11:token=Ixa Token", "info"},
         {},
         nullptr,
         2,
         Text(LangKey::kCliTokenNeedsUri,
              {Text(LangKey::kCliUriMustEncode, {"token", Text(LangKey::kCliUriSpace), "%20"})}),
         "--token needs a PKCS#11 URI (pkcs11:serial=...;token=...): the value of token holds a space, which "
         "must be percent-encoded (%20)"},
        {"a URI of an unknown type",
         {"--token", "pkcs11:type=key", "info"},
         {},
         nullptr,
         2,
         Text(LangKey::kCliTokenNeedsUri, {Text(LangKey::kCliUriBadType, {"key"})}),
         "--token needs a PKCS#11 URI (pkcs11:serial=...;token=...): type is cert, data, private, public or "
         "secret-key, not \"key\""},
    };
    // Words of the English texts these messages were once given in.
    const char* const kEnglish[] = {
        "cannot", "read the",       "such file",       "folder", "regular", "longer than", "first line",
        "given",  "standard input", "percent-encoded", "holds",  "space",   "written",     "type is"};
    const std::map<std::string, std::string> english = {{"IXA_LANGUAGE_FILE", ""}, {"IXA_LANGUAGE", "en"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const Result vi = Admin(c.args, c.vars, c.input);
        EXPECT_EQ(vi.exit, c.exit);
        EXPECT_EQ(vi.err, "ixa-admin: " + c.vietnamese + "\n");
        std::string words = vi.err;
        // The folder's path is not part of the translation and might happen to contain one of the
        // English words, so it is cut out first. What stays of the paths are short names such as
        // m1, d1 and l1, which contain none of them. Each erase shortens the text, so the loop
        // ends.
        for (std::size_t at; (at = words.find(dir)) != std::string::npos;) {
            words.erase(at, dir.size());
        }
        for (const char* word : kEnglish) {
            EXPECT_EQ(words.find(word), std::string::npos) << word << " in " << vi.err;
        }

        std::map<std::string, std::string> vars = c.vars;
        // insert() leaves existing entries alone. No row sets a language variable of its own, so
        // both English settings go in beside the row's PIN.
        vars.insert(english.begin(), english.end());
        const Result en = Admin(c.args, vars, c.input);
        EXPECT_EQ(en.exit, c.exit);
        std::string expected = "ixa-admin: " + c.english + "\n";
        // Replaces the first occurrence; each English text above names at most one path. The
        // placeholder is needed because the folder's name is known at run time only.
        if (const std::size_t at = expected.find("DIR/"); at != std::string::npos) {
            expected.replace(at, 4, dir);
        }
        EXPECT_EQ(en.err, expected);
    }
}

} // namespace
