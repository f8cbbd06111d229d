// The container-name mapping: both directions, as a table, and the names it refuses.
#include "bridge/container_name.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using bridge::IdFromName;
using bridge::NameFromId;

// `what` goes to the failure trace, `id` holds raw CKA_ID bytes, which may include NULs, and
// `name` is the text expected for them.
struct RoundTrip {
    const char* what;
    std::string id;
    std::string name;
};

TEST(ContainerName, ReadsAndWritesTheSameWay) {
    const RoundTrip cases[] = {
        {"the tool's own name", "{0F8E6C3A-1B2D-4E5F-8A9B-0C1D2E3F4A5B}",
         "{0F8E6C3A-1B2D-4E5F-8A9B-0C1D2E3F4A5B}"},
        {"UTF-8 text", "Khóa ký số", "Khóa ký số"},
        {"five characters", "abcde", "abcde"},
        {"one byte, as tools write", std::string(1, '\x01'), "ID:01"},
        {"two bytes", std::string("\x0A\xFF", 2), "ID:0AFF"},
        {"three bytes", std::string("\x00\x01\x02", 3), "000102"},
        {"SHA-1 of a modulus",
         std::string("\xDE\xAD\xBE\xEF\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 20),
         "DEADBEEF00112233445566778899AABBCCDDEEFF"},
        {"short text", "abcd", "61626364"},
        {"text that only begins like a short ID", "ID:012", "ID:012"},
        {"text with a control character", "abc\tdef", "61626309646566"},
        {"a C1 control in UTF-8", "abcd\xC2\x85", "61626364C285"},
        {"malformed UTF-8", "abcd\xFF", "61626364FF"},
        {"text that looks like hex", "ABCDEF", "414243444546"},
        {"text that looks like a short ID", "ID:01", "49443A3031"},
        {"lower-case hex is text", "abcdef", "abcdef"},
        {"odd-length upper-case hex is text", "ABCDE", "ABCDE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both directions run on the same row, so a name that could stand for two ids shows up
        // here. That is why the text "ID:01" becomes 49443A3031: left as it is, it would read back
        // as the single byte 01.
        EXPECT_EQ(NameFromId(c.id), c.name);
        EXPECT_EQ(IdFromName(c.name), c.id);
        EXPECT_GE(NameFromId(c.id).size(), bridge::kMinNameLength);
    }
}

TEST(ContainerName, RefusesNamesNoIdReadsBackAs) {
    // The length 5 keeps the bytes after the NUL, which a plain literal would drop. "abcd" is
    // refused although it is a valid id: its name is 61626364, so no id gives "abcd".
    const std::string refused[] = {
        "", "abcd", "ID:1", "abc\ndef", std::string("ab\0de", 5), std::string("abcd\xFF")};
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(IdFromName(name), std::nullopt);
    }
}

TEST(ContainerName, LabelsAndBareObjectsGetNamesOfAtLeastFiveCharacters) {
    // Padding counts characters, not bytes: "ký" is three bytes in UTF-8 but two characters, so it
    // gets three underscores, as "k1" does. A handle has at least four hex digits.
    EXPECT_EQ(bridge::NameFromLabel("Signing key"), "Signing key");
    EXPECT_EQ(bridge::NameFromLabel("k1"), "k1___");
    EXPECT_EQ(bridge::NameFromLabel("ký"), "ký___");
    EXPECT_EQ(bridge::NameFromLabel(std::string("k\x01", 2)), "ID:6B01");
    EXPECT_EQ(bridge::NameFromHandle(0x1A), "#001A");
    EXPECT_EQ(bridge::NameFromHandle(0x12345), "#12345");
    // A name made from a label reads back as itself when the tool writes it as a CKA_ID.
    EXPECT_EQ(NameFromId(*IdFromName(bridge::NameFromLabel("k1"))), "k1___");
}

} // namespace
