// A secret from a file or standard input: its first line, of at most kMaxSecretLine bytes, whatever
// the rest of the input holds; a longer line is refused, never cut to a different secret.
#include "base/secret_input.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

struct Case {
    const char* what;
    std::string contents;
    std::optional<std::string> secret; // nullopt: refused
};

std::vector<Case> Cases() {
    const std::string longest(kMaxSecretLine, 'p');
    return {
        {"a line", "123456\nrest", "123456"},
        {"a Windows line", "123456\r\n", "123456"},
        {"no line end", "123456", "123456"},
        {"the longest line", longest + "\n" + std::string(100000, 'x'), longest},
        {"the longest line with CR", longest + "\r\n", longest},
        {"a byte too long", longest + "p\n", std::nullopt},
        {"one line of 1 MB", std::string(1 << 20, 'z'), std::nullopt},
        {"nothing at all", "", std::nullopt},
    };
}

std::optional<std::string> Read(const SecretSource& source) {
    try {
        return std::string(ReadSecret(source, "PIN", TypedTwice::kNo).view());
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

TEST(ReadSecret, TakesTheFirstLineOfAFileOrOfStandardInputUpToTheLimit) {
    char folder[] = "/tmp/ixa-secret-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/pin";
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.contents;
        EXPECT_EQ(Read({path, ""}), c.secret) << "from the file";
        ASSERT_NE(std::freopen(path.c_str(), "rb", stdin), nullptr);
        EXPECT_EQ(Read({"-", ""}), c.secret) << "from standard input";
    }
    std::remove(path.c_str());
    rmdir(folder);
}

TEST(ReadSecret, RefusesWhatIsNoRegularFileAtOnce) {
    for (const char* path : {"/dev/zero", "/tmp", "/nonexistent/pin"}) {
        SCOPED_TRACE(path);
        try {
            ReadSecret({path, ""}, "PIN", TypedTwice::kNo);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

} // namespace
