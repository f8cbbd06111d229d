// The journal beside a token file: changes appended and folded, torn appends, damage, and journals that do
// not continue the file beside them.
#include "softtoken/storage.h"
#include "softtoken/token.h"
#include "softtoken/token_file.h"
#include "softtoken/token_journal.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace softtoken {
namespace {

using Labels = std::vector<std::string>;

class TokenJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        directory_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ixa-journal-XXXXXX";
        ASSERT_NE(mkdtemp(directory_.data()), nullptr);
        for (const char* serial : {"T1", "T2"}) {
            TokenRecord record;
            record.serial = serial;
            WriteFileAtomically(directory_, TokenFileName(serial), EncodeTokenFile(record));
        }
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    std::string path(const std::string& name) const { return directory_ + "/" + name; }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(path(name), std::ios::binary | std::ios::trunc) << content;
    }

    static CK_RV Add(Token& token, const std::string& label, std::size_t valueSize = 16) {
        return token.Mutate(0, [&](RecordEdit& r) -> Change {
            StoredObject object;
            object.uid = r.nextUid++;
            object.attributes[CKA_LABEL] = ToBytes(label);
            object.attributes[CKA_VALUE] = Bytes(valueSize, 0x5A);
            r.Put(std::move(object));
            return CKR_OK;
        });
    }
    static Labels LabelsOf(const Token& token) {
        Labels labels;
        for (const StoredObject& object : token.record().objects) {
            labels.push_back(ToString(object.attributes.at(CKA_LABEL)));
        }
        return labels;
    }
    // The token as a process that opens it now sees it.
    Labels Fresh(const std::string& serial = "T1") const {
        Token token(directory_, serial);
        EXPECT_TRUE(token.usable()) << token.problem();
        return token.usable() ? LabelsOf(token) : Labels{"(unusable)"};
    }

    std::string directory_;
};

TEST_F(TokenJournalTest,
       ChangesAreAppendedAndFoldedByAnotherProcessesFirstWriteOrWhenTheJournalOutgrowsTheFile) {
    Token writer(directory_, "T1");
    const ino_t file = StampOf(path("T1.token")).inode;
    for (const char* label : {"a", "b", "c"}) {
        ASSERT_EQ(CKR_OK, Add(writer, label));
    }
    EXPECT_EQ(file, StampOf(path("T1.token")).inode) << "an append leaves the file alone";
    EXPECT_TRUE(StampOf(path("T1.journal")).exists);
    EXPECT_EQ((Labels{"a", "b", "c"}), Fresh());

    // Another process's first write folds what it found into a new file and drops the journal.
    Token other(directory_, "T1");
    ASSERT_EQ(CKR_OK, Add(other, "d"));
    EXPECT_FALSE(StampOf(path("T1.journal")).exists);
    EXPECT_EQ(4u, DecodeTokenFile(ToBytes(read("T1.token"))).objects.size());
    writer.Refresh();
    EXPECT_EQ((Labels{"a", "b", "c", "d"}), LabelsOf(writer));

    // Appends until the journal would outgrow the file, which is then written again with everything.
    Labels all = {"a", "b", "c", "d"};
    std::size_t folds = 0;
    for (int i = 0; i < 300; ++i) {
        const ino_t before = StampOf(path("T1.token")).inode;
        all.push_back("x" + std::to_string(i));
        ASSERT_EQ(CKR_OK, Add(writer, all.back(), 1000));
        folds += StampOf(path("T1.token")).inode != before ? 1 : 0;
        const FileStamp journal = StampOf(path("T1.journal"));
        ASSERT_LE(static_cast<std::size_t>(journal.size),
                  std::max<std::size_t>(StampOf(path("T1.token")).size, kJournalFloor));
    }
    EXPECT_GE(folds, 2u);
    EXPECT_LE(folds, 5u) << "folds double the file, so their cost is shared by the appends before them";
    EXPECT_EQ(all, Fresh());
    EXPECT_EQ(all, LabelsOf(writer));
}

TEST_F(TokenJournalTest, ATornAppendNeverHappenedAndTheNextWriteCutsItOff) {
    const std::string first = read("T1.token");
    Token writer(directory_, "T1");
    ASSERT_EQ(CKR_OK, Add(writer, "a"));
    const std::string one = read("T1.journal");
    ASSERT_EQ(CKR_OK, Add(writer, "b"));
    const std::string two = read("T1.journal");
    const std::size_t record = two.size() - one.size();

    const std::vector<std::pair<const char*, std::function<std::string()>>> torn = {
        {"its length only in part", [&] { return two.substr(0, one.size() + 2); }},
        {"its length and no change", [&] { return two.substr(0, one.size() + 4); }},
        {"half its change", [&] { return two.substr(0, one.size() + record / 2); }},
        {"all but the last byte of its digest", [&] { return two.substr(0, two.size() - 1); }},
        {"a wrong digest",
         [&] {
             std::string j = two;
             j.back() ^= 1;
             return j;
         }},
        {"a length past the end of the journal",
         [&] {
             std::string j = two;
             j.replace(one.size(), 4, "\xff\xff\xff\x7f");
             return j;
         }},
    };
    for (const auto& [name, journal] : torn) {
        SCOPED_TRACE(name);
        write("T1.journal", journal());
        EXPECT_EQ((Labels{"a"}), Fresh());
        Token next(directory_, "T1");
        ASSERT_EQ(CKR_OK, Add(next, "c")); // folds, since the journal holds a whole record
        EXPECT_EQ((Labels{"a", "c"}), Fresh());
        // Back to the first file, which the two records continue, for the next case.
        WriteFileAtomically(directory_, "T1.token", ToBytes(first));
        write("T1.journal", two);
    }

    // A writer that knows the journal cuts a torn tail off before it appends.
    Token appender(directory_, "T1");
    ASSERT_EQ((Labels{"a", "b"}), LabelsOf(appender));
    ASSERT_EQ(CKR_OK, Add(appender, "c")); // its first write folds the two records
    ASSERT_EQ(CKR_OK, Add(appender, "d"));
    const std::string whole = read("T1.journal");
    write("T1.journal", whole + std::string("\x40\x00\x00\x00partial", 11));
    EXPECT_EQ((Labels{"a", "b", "c", "d"}), Fresh());
    ASSERT_EQ(CKR_OK, Add(appender, "e"));
    EXPECT_EQ((Labels{"a", "b", "c", "d", "e"}), Fresh());
    EXPECT_EQ(whole, read("T1.journal").substr(0, whole.size()));
}

TEST_F(TokenJournalTest, ADamagedOrHostileJournalMakesTheTokenUnusableAndIsLeftAsItIs) {
    {
        Token writer(directory_, "T1");
        ASSERT_EQ(CKR_OK, Add(writer, "a"));
        ASSERT_EQ(CKR_OK, Add(writer, "b"));
    }
    const std::string good = read("T1.journal");
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"damaged",
         [&] {
             std::string j = good;
             j[kJournalHeaderSize + 8] ^= 1; // inside the first record, with a whole record after it
             write("T1.journal", j);
         }},
        {"not a journal",
         [&] { write("T1.journal", "just some text, long enough to pass for a header....."); }},
        {"cut short", [&] { write("T1.journal", good.substr(0, 20)); }},
        {"version 9",
         [&] {
             std::string j = good;
             j[8] = 9;
             write("T1.journal", j);
         }},
        {"a link",
         [&] {
             write("elsewhere", good);
             std::filesystem::remove(path("T1.journal"));
             std::filesystem::create_symlink(path("elsewhere"), path("T1.journal"));
         }},
        {"a directory",
         [&] {
             std::filesystem::remove(path("T1.journal"));
             std::filesystem::create_directory(path("T1.journal"));
         }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        make();
        const std::string file = read("T1.token");
        Token token(directory_, "T1");
        EXPECT_FALSE(token.usable());
        EXPECT_FALSE(token.problem().empty());
        EXPECT_EQ(CKR_DEVICE_ERROR, Add(token, "c"));
        EXPECT_EQ(file, read("T1.token"));
        std::error_code ignored;
        std::filesystem::remove_all(path("T1.journal"), ignored);
        write("T1.journal", good);
    }
    EXPECT_EQ((Labels{"a", "b"}), Fresh());
}

TEST_F(TokenJournalTest, AJournalThatDoesNotContinueTheFileIsPassedOverAndReplaced) {
    {
        Token t2(directory_, "T2");
        ASSERT_EQ(CKR_OK, Add(t2, "of T2"));
    }
    Token t1(directory_, "T1");
    ASSERT_EQ(CKR_OK, Add(t1, "a"));
    const std::string before = read("T1.journal");
    {
        Token folder(directory_, "T1");
        ASSERT_EQ(CKR_OK, Add(folder, "b"));
    }
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"left by a writer killed between its new file and removing the journal", before},
        {"of another token", read("T2.journal")},
    };
    for (const auto& [name, journal] : cases) {
        SCOPED_TRACE(name);
        write("T1.journal", journal);
        EXPECT_EQ((Labels{"a", "b"}), Fresh());
        Token writer(directory_, "T1");
        ASSERT_EQ(CKR_OK, Add(writer, "c"));
        EXPECT_EQ((Labels{"a", "b", "c"}), Fresh());
        ASSERT_EQ(CKR_OK, writer.Mutate(0, [&](RecordEdit& r) -> Change {
            r.Remove(r.current().record().objects.back().uid);
            return CKR_OK;
        }));
    }
    EXPECT_EQ((Labels{"of T2"}), Fresh("T2"));
}

} // namespace
} // namespace softtoken
