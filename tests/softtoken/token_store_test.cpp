// Reading and writing a token's files: a size limit that holds however large a file claims to be, and no
// record written that would not read back.
#include "softtoken/storage.h"
#include "softtoken/token.h"
#include "softtoken/token_file.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace softtoken {
namespace {

class TokenStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        directory_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ixa-file-limits-XXXXXX";
        ASSERT_NE(mkdtemp(directory_.data()), nullptr);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    // A file of `size` bytes, sparse, so a large one costs nothing to make.
    std::string file(off_t size) {
        const std::string path = directory_ + "/file";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(0, ::ftruncate(fd, size));
        ::close(fd);
        return path;
    }
    std::string directory_;
};

TEST_F(TokenStoreTest, AFileBeyondItsLimitIsRefusedUnread) {
    EXPECT_EQ(100u, ReadWholeFile(file(100), 100).value().size());
    EXPECT_THROW(ReadWholeFile(file(101), 100), StorageError);
    EXPECT_THROW(ReadWholeFile(file(static_cast<off_t>(kMaxTokenFileSize) + 1), kMaxTokenFileSize),
                 StorageError);
    EXPECT_FALSE(ReadWholeFile(directory_ + "/none", 100).has_value());
}

TEST_F(TokenStoreTest, ARecordThatWouldNotReadBackIsNeverWritten) {
    TokenRecord record;
    record.serial = "T1";
    const Bytes file = EncodeTokenFile(record);
    WriteFileAtomically(directory_, TokenFileName("T1"), file);
    Token token(directory_, "T1");
    ASSERT_TRUE(token.usable()) << token.problem();

    EXPECT_EQ(CKR_GENERAL_ERROR, token.Mutate(0, [](RecordEdit& r) -> Change {
        r.nextUid = UINT64_MAX;
        return CKR_OK;
    }));
    EXPECT_EQ(file, ReadWholeFile(directory_ + "/T1.token", kMaxTokenFileSize).value());
    EXPECT_EQ(CKR_OK, token.Mutate(0, [](RecordEdit& r) -> Change {
        r.label = "changed";
        return CKR_OK;
    }));
    EXPECT_EQ("changed", Token(directory_, "T1").record().label);
}

} // namespace
} // namespace softtoken
