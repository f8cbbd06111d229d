// The rule that picks one of several plugged tokens, on lists as ListTokens gives them.
#include "admin/token_choice.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// Label, manufacturer and model keep their defaults here; the URI test sets them itself. With
// present false the slot is listed, but its token cannot be picked by serial or URI.
TokenSlot Token(CK_SLOT_ID slot, const char* serial, bool present = true) {
    TokenSlot token;
    token.slot = slot;
    token.serial = serial;
    token.present = present;
    return token;
}

// A slot named alone is taken without consulting the list, which is why slot 9 is chosen even when
// there is none. A serial needs the list, and together with a slot both must match: {7, "BBB"}
// gives 7 rather than the first BBB in slot 5, and {0, "BBB"} gives nothing because slot 0 carries
// AAA.
TEST(FindToken, BySlotBySerialOrTheFirst) {
    using enum TokenChoiceStatus;
    // Slot numbers differ from positions in the list, so an index returned in place of a slot
    // would show: the first BBB is at index 2 but in slot 5.
    const std::vector<TokenSlot> tokens = {Token(0, "AAA"), Token(3, "GONE", false), Token(5, "BBB"),
                                           Token(7, "BBB")};
    const struct {
        const char* what;
        TokenRequest request;
        // No value means that there is no list, which ends in kNoList when a serial is asked for.
        // An empty vector is a list without tokens and ends in kNoSuchToken.
        std::optional<std::vector<TokenSlot>> tokens;
        TokenChoiceStatus status;
        // Empty next to kChosen means that no particular slot was named and the first token is to
        // be used.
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

// The helper returns a value, so it cannot use ASSERT, which returns nothing. A text that does not
// parse is reported as a failure, and the test goes on with a default Uri.
p11::Uri Uri(const char* text) {
    std::string error;
    std::optional<p11::Uri> uri = p11::ParseUri(text, error);
    EXPECT_TRUE(uri) << text << ": " << error;
    return uri.value_or(p11::Uri{});
}

// A serial request settles for the first of several matches; a URI must fit exactly one present
// token. The slot rule differs as well: slot-id=2 finds nothing because that token is not present,
// whereas a plain slot request is not checked against the list.
TEST(FindToken, ByUriWhenOneTokenFitsIt) {
    using enum TokenChoiceStatus;
    const auto token = [](CK_SLOT_ID slot, const char* serial, const char* label, const char* model,
                          bool present = true) {
        TokenSlot t = Token(slot, serial, present);
        t.label = label;
        t.manufacturer = "Ixa";
        t.model = model;
        return t;
    };
    // Slots 0 and 6 share a label and differ in model, so the label alone is ambiguous and label
    // plus M2 gives slot 6. Model M1 fits slots 0 and 4; slot 2 has it too but is not present.
    const std::vector<TokenSlot> tokens = {
        token(0, "AAA", "Office Token", "M1"), token(2, "GONE", "Gone", "M1", false),
        token(4, "BBB", "Kế toán", "M1"), token(6, "CCC", "Office Token", "M2")};
    const struct {
        const char* uri;
        std::optional<std::vector<TokenSlot>> tokens;
        TokenChoiceStatus status;
        std::optional<CK_SLOT_ID> slot;
    } kCases[] = {
        {"pkcs11:serial=BBB", tokens, kChosen, 4},
        {"pkcs11:token=K%E1%BA%BF%20to%C3%A1n", tokens, kChosen, 4},
        {"pkcs11:token=Office%20Token;model=M2", tokens, kChosen, 6},
        {"pkcs11:manufacturer=Ixa;serial=AAA;token=Office%20Token;model=M1", tokens, kChosen, 0},
        {"pkcs11:slot-id=6", tokens, kChosen, 6},
        // An object's URI picks the token the object is on.
        {"pkcs11:serial=CCC;object=key;type=private;id=%01", tokens, kChosen, 6},
        // Every attribute must fit, exactly.
        {"pkcs11:serial=BBB;model=M2", tokens, kNoSuchToken, std::nullopt},
        {"pkcs11:token=Office", tokens, kNoSuchToken, std::nullopt},
        {"pkcs11:token=office%20token", tokens, kNoSuchToken, std::nullopt},
        {"pkcs11:serial=GONE", tokens, kNoSuchToken, std::nullopt},
        {"pkcs11:slot-id=2", tokens, kNoSuchToken, std::nullopt},
        // More than one fits: none is taken.
        {"pkcs11:token=Office%20Token", tokens, kAmbiguous, std::nullopt},
        {"pkcs11:model=M1", tokens, kAmbiguous, std::nullopt},
        {"pkcs11:", tokens, kAmbiguous, std::nullopt},
        {"pkcs11:", std::vector<TokenSlot>{tokens[2]}, kChosen, 4},
        {"pkcs11:serial=AAA", std::vector<TokenSlot>{}, kNoSuchToken, std::nullopt},
        {"pkcs11:serial=AAA", std::nullopt, kNoList, std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.uri);
        TokenRequest request;
        request.uri = Uri(c.uri);
        const TokenChoice choice = FindToken(request, c.tokens);
        EXPECT_EQ(choice.status, c.status);
        EXPECT_EQ(choice.slot, c.slot);
    }
}

// Only the padding goes: the blank inside "Soft Token" stays and is written as %20. The semicolon
// in the label becomes %3B, since a bare one would end the attribute.
TEST(TokenUri, NamesTheTokenByItsFieldsWithoutTheirPadding) {
    CK_TOKEN_INFO info{};
    // Taking the field by reference keeps its array type, so sizeof gives the field's full size.
    // The text must not be longer than the field, because all of it is copied.
    const auto fill = [](auto& field, const std::string& text) {
        std::memset(field, ' ', sizeof field);
        std::memcpy(field, text.data(), text.size());
    };
    fill(info.label, "Ph\xC3\xB2ng A;B");
    fill(info.manufacturerID, "Ixa");
    fill(info.model, "Soft Token");
    fill(info.serialNumber, "00420042");
    const p11::Uri uri = TokenUri(info);
    EXPECT_EQ(p11::FormatUri(uri),
              "pkcs11:token=Ph%C3%B2ng%20A%3BB;manufacturer=Ixa;model=Soft%20Token;serial=00420042");
    // The listed token carries its texts unpadded, so it fits only if TokenUri has removed the
    // blanks from the fields.
    TokenSlot listed = Token(3, "00420042");
    listed.label = "Ph\xC3\xB2ng A;B";
    listed.manufacturer = "Ixa";
    listed.model = "Soft Token";
    EXPECT_TRUE(TokenFits(uri, listed)) << "a token's own URI picks it";
}

} // namespace
