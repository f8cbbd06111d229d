// The rule that picks one of several plugged tokens, on lists as ListTokens gives them.
#include "admin/token_choice.h"

#include <gtest/gtest.h>

namespace {

TokenSlot Token(CK_SLOT_ID slot, const char* serial, bool present = true) {
    TokenSlot token;
    token.slot = slot;
    token.serial = serial;
    token.present = present;
    return token;
}

TEST(FindToken, BySlotBySerialOrTheFirst) {
    using enum TokenChoiceStatus;
    const std::vector<TokenSlot> tokens = {Token(0, "AAA"), Token(3, "GONE", false), Token(5, "BBB"),
                                           Token(7, "BBB")};
    const struct {
        const char* what;
        TokenRequest request;
        std::optional<std::vector<TokenSlot>> tokens;
        TokenChoiceStatus status;
        std::optional<CK_SLOT_ID> slot;
    } kCases[] = {
        {"nothing named: the first token", {}, tokens, kChosen, std::nullopt},
        {"nothing named, no list", {}, std::nullopt, kChosen, std::nullopt},
        {"a slot", {5, std::nullopt}, tokens, kChosen, 5},
        // Whether the slot holds a token is the session's business, and a wait may wait on it.
        {"a slot without a token", {9, std::nullopt}, tokens, kChosen, 9},
        {"a slot, no list", {9, std::nullopt}, std::nullopt, kChosen, 9},
        {"a serial", {std::nullopt, "AAA"}, tokens, kChosen, 0},
        {"a serial twice: the first", {std::nullopt, "BBB"}, tokens, kChosen, 5},
        {"a serial and its slot", {7, "BBB"}, tokens, kChosen, 7},
        {"a serial in another slot", {0, "BBB"}, tokens, kNoSuchToken, std::nullopt},
        {"a serial nobody carries", {std::nullopt, "ZZZ"}, tokens, kNoSuchToken, std::nullopt},
        {"a serial is not a prefix", {std::nullopt, "AA"}, tokens, kNoSuchToken, std::nullopt},
        {"an unreadable token's serial", {std::nullopt, "GONE"}, tokens, kNoSuchToken, std::nullopt},
        {"a serial, no token", {std::nullopt, "AAA"}, std::vector<TokenSlot>{}, kNoSuchToken, std::nullopt},
        {"a serial, no list", {std::nullopt, "AAA"}, std::nullopt, kNoList, std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const TokenChoice choice = FindToken(c.request, c.tokens);
        EXPECT_EQ(choice.status, c.status);
        EXPECT_EQ(choice.slot, c.slot);
    }
}

} // namespace
