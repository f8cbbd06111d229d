#include "tests/text/test_environment.h"
#include "text/base64.h"
#include "text/crc32.h"
#include "text/des3.h"
#include "text/unlock_code.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string Narrow(const std::u16string& code) {
    std::string out;
    for (const char16_t c : code) {
        EXPECT_LT(c, 0x80);
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string Code(std::u16string_view soPin, std::u16string_view challenge) {
    const UnlockCodeResult result = MakeUnlockCode(soPin, challenge);
    EXPECT_EQ(result.status, UnlockCodeStatus::Ok);
    return Narrow(result.code);
}

// Deciphers a code with the test key.
std::string Plaintext(const std::string& code) {
    Des3Context des;
    EXPECT_TRUE(des.SetKey(reinterpret_cast<const unsigned char*>(kTestKey1.data()),
                           reinterpret_cast<const unsigned char*>(kTestKey2.data())));
    std::string bytes = Base64Decode(code);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        auto* block = reinterpret_cast<unsigned char*>(bytes.data() + i);
        des.CryptBlock(block, block, 1);
    }
    return bytes;
}

class UnlockCodeTest : public ::testing::Test {
protected:
    TestEnvironment env;
};

TEST_F(UnlockCodeTest, LengthsFollowTheMessageLength) {
    // n = message length (SO PIN, "#", challenge); T = 8 * (floor((n + 4) / 8) + 1).
    const struct {
        std::size_t fromN, toN, t, codeLength;
    } table[] = {{1, 3, 8, 12},    {4, 11, 16, 24},  {12, 19, 24, 32},
                 {20, 27, 32, 44}, {28, 35, 40, 56}, {36, 43, 48, 64}};
    for (const auto& row : table) {
        for (std::size_t n = row.fromN; n <= row.toN; ++n) {
            const std::string code = Code(u"", std::u16string(n - 1, u'7'));
            EXPECT_EQ(code.size(), row.codeLength) << "n=" << n;
            EXPECT_EQ(Base64Decode(code).size(), row.t) << "n=" << n;
        }
    }
    for (std::size_t n = 1; n <= kMaxUnlockMessageLength; ++n) {
        const std::size_t t = 8 * ((n + 4) / 8 + 1);
        const std::string code = Code(std::u16string(n / 2, u'S'), std::u16string(n - 1 - n / 2, u'R'));
        ASSERT_EQ(code.size(), 4 * ((t + 2) / 3)) << "n=" << n;
        const std::size_t equals = t % 3 == 0 ? 0 : 3 - t % 3;
        EXPECT_EQ(code.find('='), equals == 0 ? std::string::npos : code.size() - equals) << "n=" << n;
    }
}

TEST_F(UnlockCodeTest, PlaintextIsMessageChecksumAndPadding) {
    const struct {
        std::u16string_view soPin, challenge;
        std::string message;
        std::size_t padding;
    } cases[] = {
        {u"12345678", u"87654321", "12345678#87654321", 3}, // n = 17: T = 24, no "="
        {u"ab", u"c", "ab#c", 8},                           // n + 4 = 8: a whole block of padding
        {u"", u"", "#", 3},                                 //
        {u"P#N", u"#", "P#N##", 7},                         // "#" is taken as it stands
        {u"pin", u"ab\u00FFc\u0100de",
         std::string("pin#ab\xFF"
                     "c\0\0\0",
                     11),
         1}, // zero from U+0100 on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string plain = Plaintext(Code(c.soPin, c.challenge));
        const std::size_t n = c.message.size();
        ASSERT_EQ(plain.size(), n + 4 + c.padding);
        EXPECT_EQ(plain.substr(0, n), c.message);
        const std::uint32_t crc = Crc32Raw(n, reinterpret_cast<const unsigned char*>(c.message.data()));
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(static_cast<unsigned char>(plain[n + k]), (crc >> (8 * k)) & 0xFF) << "CRC byte " << k;
        }
        EXPECT_EQ(plain.substr(n + 4), std::string(c.padding, static_cast<char>(c.padding)));
    }
}

TEST_F(UnlockCodeTest, SameMessageSameCode) {
    const std::string code = Code(u"12345678", u"ABCDEFGH");
    EXPECT_EQ(code.size(), 32u);
    EXPECT_EQ(code.find('='), std::string::npos);
    EXPECT_EQ(Code(u"12345678", u"ABCDEFGH"), code);
    // Only the joined message counts, so "#" may move between the fields.
    EXPECT_EQ(Code(u"1234#5678", u"AB"), Code(u"1234", u"5678#AB"));
    EXPECT_NE(Code(u"12345678", u"ABCDEFGI"), code);
    // Characters above U+00FF and everything after them turn into zero bytes.
    EXPECT_EQ(Code(u"pin", u"ab\u1EA1cd"), Code(u"pin", std::u16string(u"ab\0\0\0", 5)));
    EXPECT_NE(Code(u"pin", u"ab\u1EA1cd"), Code(u"pin", u"ab"));
}

// The codes were computed outside the program: Python's zlib.crc32 (complemented) for the checksum and
// `openssl enc -des-ede -nopad` with the two key halves for the cipher, over "12345678#ABCDEFGH", the
// checksum and three bytes of padding. The second key differs from the test key in its first half only.
TEST_F(UnlockCodeTest, CodeDependsOnTheProgramKey) {
    EXPECT_EQ(Code(u"12345678", u"ABCDEFGH"), "+He7vD6RqfzFx16XAW3jgXmx5A58gGFs"); // "T3st#K1a" "t3St$k2B"
    env.SetEnv("IXA_PROGRAM_KEY1", "Another1");
    EXPECT_EQ(Code(u"12345678", u"ABCDEFGH"), "AtAEpJOAExVFIifHI2jWo3rFXoYjgTtB"); // "Another1" "t3St$k2B"
}

TEST_F(UnlockCodeTest, MessagesOverTheLimitAreRefused) {
    const std::u16string pin(121, u'1');
    EXPECT_EQ(Code(pin, std::u16string(121, u'2')).size(), 4u * 83); // n = 243, T = 248
    const UnlockCodeResult tooLong = MakeUnlockCode(pin, std::u16string(122, u'2'));
    EXPECT_EQ(tooLong.status, UnlockCodeStatus::MessageTooLong);
    EXPECT_TRUE(tooLong.code.empty());
    EXPECT_EQ(MakeUnlockCode(std::u16string(5000, u'x'), u"").status, UnlockCodeStatus::MessageTooLong);
}

} // namespace
