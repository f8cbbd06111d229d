// PKCS#11 URIs: what is read from a text, what is refused and why, and what is written back.
#include "p11/uri.h"

#include <gtest/gtest.h>

namespace {

using p11::ParseUri;
using p11::Uri;

std::optional<std::string> S(const char* text) {
    return std::string(text);
}

TEST(PkcsUri, ReadsTheAttributesAndUndoesTheirEncoding) {
    const struct {
        const char* text;
        Uri expected;
    } kCases[] = {
        {"pkcs11:", {}},
        {"PKCS11:serial=0042", {.serial = S("0042")}},
        {"pkcs11:token=Office%20Token;serial=7D3A%2f01",
         {.token = S("Office Token"), .serial = S("7D3A/01")}},
        {"pkcs11:manufacturer=Snake%20Oil,%20Inc.;model=v1.0",
         {.manufacturer = S("Snake Oil, Inc."), .model = S("v1.0")}},
        // Characters the path may hold as they are, '&' among them; '?' only once encoded.
        {"pkcs11:token=A&B:(1)*+=@!$'[x]~;object=why%3F",
         {.token = S("A&B:(1)*+=@!$'[x]~"), .object = S("why?")}},
        // UTF-8 travels as its encoded bytes; an empty value is a value.
        {"pkcs11:token=Ph%C3%B2ng%20k%E1%BA%BF%20to%C3%A1n;serial=",
         {.token = S("Phòng kế toán"), .serial = S("")}},
        {"pkcs11:id=%00%01%FF;type=private", {.id = std::string("\0\1\xFF", 3), .type = S("private")}},
        {"pkcs11:slot-id=7;type=cert", {.slotId = 7, .type = S("cert")}},
        {"pkcs11:library-version=2.40;x-vendor=any;slot-manufacturer=Me",
         {.otherPathAttributes = {"library-version", "x-vendor", "slot-manufacturer"}}},
        // The query: names kept, values not (a PIN in it is never held on to).
        {"pkcs11:token=T?pin-value=123456&x-ours=a/b?c|d",
         {.token = S("T"), .queryAttributes = {"pin-value", "x-ours"}}},
        {"pkcs11:?module-path=/usr/lib/x.so&pin-source=file:/p",
         {.queryAttributes = {"module-path", "pin-source"}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const std::optional<Uri> uri = ParseUri(c.text, error);
        ASSERT_TRUE(uri) << error;
        EXPECT_EQ(uri->token, c.expected.token);
        EXPECT_EQ(uri->manufacturer, c.expected.manufacturer);
        EXPECT_EQ(uri->serial, c.expected.serial);
        EXPECT_EQ(uri->model, c.expected.model);
        EXPECT_EQ(uri->slotId, c.expected.slotId);
        EXPECT_EQ(uri->object, c.expected.object);
        EXPECT_EQ(uri->id, c.expected.id);
        EXPECT_EQ(uri->type, c.expected.type);
        EXPECT_EQ(uri->otherPathAttributes, c.expected.otherPathAttributes);
        EXPECT_EQ(uri->queryAttributes, c.expected.queryAttributes);
    }
}

TEST(PkcsUri, RefusesWhatTheGrammarDoesNotAllowAndSaysWhere) {
    const struct {
        const char* text;
        const char* said; // a part of the error
    } kCases[] = {
        {"", "pkcs11:"},
        {"pkcs11", "pkcs11:"},
        {"pkcs12:token=A", "pkcs11:"},
        {"pkcs11:token=Office Token", "token holds a space, which must be percent-encoded (%20)"},
        {"pkcs11:token=A/B", "'/'"},
        {"pkcs11:token=Ph\xC3\xB2ng", "token holds a byte"},
        {"pkcs11:token=%4", "'%' without two hex digits"},
        {"pkcs11:token=%G1", "'%' without two hex digits"},
        {"pkcs11:token=50%", "'%' without two hex digits"},
        {"pkcs11:token=A#frag", "fragment"},
        {"pkcs11:token=A;", "no name=value"},
        {"pkcs11:;token=A", "no name=value"},
        {"pkcs11:token", "no name=value"},
        {"pkcs11:=A", "no name=value"},
        {"pkcs11:token=A;token=B", "token is given twice"},
        {"pkcs11:label=A", "attribute label"},
        {"pkcs11:Token=A", "attribute Token"},
        {"pkcs11:x-=A", "attribute x-"},
        {"pkcs11:x-a%20b=A", "attribute x-a%20b"},
        {"pkcs11:type=key", "type is cert"},
        {"pkcs11:type=CERT", "type is cert"},
        {"pkcs11:slot-id=-1", "slot-id is a slot number"},
        {"pkcs11:slot-id=1234567890", "slot-id is a slot number"},
        {"pkcs11:slot-id=", "slot-id is a slot number"},
        {"pkcs11:library-version=2.", "library-version"},
        {"pkcs11:?pin-value=1&pin-value=2", "pin-value is given twice"},
        {"pkcs11:?pin=1234", "query attribute pin"},
        // Nothing of a query value is shown: it may be a PIN.
        {"pkcs11:?pin-value=12 34", "pin-value holds a character that"},
        {"pkcs11:?pin-value=1;2", "pin-value holds a character that"},
        {"pkcs11:token=A?&", "no name=value"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(ParseUri(c.text, error));
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
    }
}

// The error says what is wrong as values for the caller to word; of a query value, which may be a PIN,
// it keeps nothing.
TEST(PkcsUri, AnErrorNamesTheFaultButKeepsNothingOfAQueryValue) {
    using Kind = p11::UriError::Kind;
    const struct {
        const char* text;
        Kind kind;
        bool inQuery;
        const char* name;
        unsigned char byte;
    } kCases[] = {
        {"pkcs11:token=A B", Kind::kUnencoded, false, "token", ' '},
        {"pkcs11:token=Ph\xC3\xB2ng", Kind::kUnencoded, false, "token", 0xC3},
        {"pkcs11:?pin-value=12 34", Kind::kUnencoded, true, "pin-value", 0},
        {"pkcs11:?pin-value=1;2", Kind::kUnencoded, true, "pin-value", 0},
        {"pkcs11:?pin-value=12%3", Kind::kBadPercent, true, "pin-value", 0},
        {"pkcs11:?pin-value=1&pin-value=2", Kind::kGivenTwice, true, "pin-value", 0},
        {"pkcs11:?1234", Kind::kNotAttribute, true, "", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        p11::UriError error;
        EXPECT_FALSE(ParseUri(c.text, error));
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.inQuery, c.inQuery);
        EXPECT_EQ(error.name, c.name);
        EXPECT_EQ(error.text, "");
        EXPECT_EQ(error.byte, c.byte);
    }
    p11::UriError error;
    ASSERT_TRUE(ParseUri("pkcs11:token=A", error));
    EXPECT_EQ(error.kind, Kind::kNone) << "a parse that succeeds leaves no error behind";
}

TEST(PkcsUri, WritesWhatItReadsBack) {
    Uri uri;
    uri.token = "Phòng 1; A/B";
    uri.manufacturer = "Snake Oil, Inc.";
    uri.model = "v1.0";
    uri.serial = "0042~x";
    uri.object = "key 100%";
    uri.type = "private";
    uri.id = std::string("\0az", 3);
    const std::string text = p11::FormatUri(uri);
    EXPECT_EQ(text, "pkcs11:token=Ph%C3%B2ng%201%3B%20A%2FB;manufacturer=Snake%20Oil%2C%20Inc.;model=v1.0;"
                    "serial=0042~x;object=key%20100%25;type=private;id=%00%61%7A");
    std::string error;
    const std::optional<Uri> back = ParseUri(text, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->token, uri.token);
    EXPECT_EQ(back->manufacturer, uri.manufacturer);
    EXPECT_EQ(back->model, uri.model);
    EXPECT_EQ(back->serial, uri.serial);
    EXPECT_EQ(back->object, uri.object);
    EXPECT_EQ(back->type, uri.type);
    EXPECT_EQ(back->id, uri.id);
    EXPECT_EQ(p11::FormatUri(Uri{}), "pkcs11:");
}

} // namespace
