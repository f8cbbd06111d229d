// A secret from a file or standard input: its first line, of at most kMaxSecretLine bytes, whatever
// the rest of the input holds; a longer line is refused, never cut to a different secret.
#include "base/secret_input.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

using Reason = SecretUnavailable::Reason;

struct Case {
    const char* what;
    std::string contents;
    std::variant<std::string, Reason> expected; // the secret, or why it is refused
};

std::vector<Case> Cases() {
    const std::string longest(kMaxSecretLine, 'p');
    return {
        {"a line", "123456\nrest", "123456"},
        {"a Windows line", "123456\r\n", "123456"},
        {"no line end", "123456", "123456"},
        {"the longest line", longest + "\n" + std::string(100000, 'x'), longest},
        {"the longest line with CR", longest + "\r\n", longest},
        {"a byte too long", longest + "p\n", Reason::kLineTooLong},
        {"one line of 1 MB", std::string(1 << 20, 'z'), Reason::kLineTooLong},
        {"nothing at all", "", Reason::kEmpty},
    };
}

std::variant<std::string, Reason> Read(const SecretSource& source) {
    try {
        return std::string(ReadSecret(source, "PIN", TypedTwice::kNo).view());
    } catch (const SecretUnavailable& e) {
        return e.reason;
    }
}

TEST(ReadSecret, TakesTheFirstLineOfAFileOrOfStandardInputUpToTheLimit) {
    char folder[] = "/tmp/ixa-secret-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/pin";
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.contents;
        EXPECT_EQ(Read({path, ""}), c.expected) << "from the file";
        ASSERT_NE(std::freopen(path.c_str(), "rb", stdin), nullptr);
        EXPECT_EQ(Read({"-", ""}), c.expected) << "from standard input";
    }
    std::remove(path.c_str());
    rmdir(folder);
}

// The refusal carries the reader's status and error, which the caller words: a folder is told apart
// from a device.
TEST(ReadSecret, RefusesWhatIsNoRegularFileAtOnce) {
    const struct {
        const char* path;
        FileReadResult::Status status;
        int error;
    } kCases[] = {
        {"/dev/zero", FileReadResult::Status::NotRegular, 0},
        {"/tmp", FileReadResult::Status::NotRegular, EISDIR},
        {"/nonexistent/pin", FileReadResult::Status::Missing, ENOENT},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        try {
            ReadSecret({c.path, ""}, "PIN", TypedTwice::kNo);
            ADD_FAILURE() << "read";
        } catch (const SecretUnavailable& e) {
            EXPECT_EQ(e.reason, Reason::kUnreadable);
            EXPECT_EQ(e.path, c.path);
            EXPECT_EQ(e.read.status, c.status);
            EXPECT_EQ(e.read.error, c.error);
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
        }
    }
}

} // namespace
