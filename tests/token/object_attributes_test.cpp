// The decoder of the attributes the listings read, fed templates as the search loop fills them; no
// token needed.
#include "token/certificates.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// A template as the search loop fills it: each value in a buffer with one more byte after it.
class FilledTemplate {
public:
    FilledTemplate& add(CK_ATTRIBUTE_TYPE type, const std::string& value, char after = '\0') {
        buffers_.push_back(std::make_unique<std::string>(value + after));
        attributes_.push_back({type, buffers_.back()->data(), value.size()});
        return *this;
    }
    FilledTemplate& unavailable(CK_ATTRIBUTE_TYPE type) {
        attributes_.push_back({type, nullptr, CK_UNAVAILABLE_INFORMATION});
        return *this;
    }
    void decode(TokenContext& context) {
        DecodeObjectAttributes(attributes_.data(), attributes_.size(), context);
    }

private:
    std::vector<std::unique_ptr<std::string>> buffers_;
    std::vector<CK_ATTRIBUTE> attributes_;
};

TEST(DecodeObjectAttributes, ContainerNamesAreUtf8AndAnyBytesGiveAStableText) {
    const struct {
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"{6B2E5C8A-0C1D-4E2F-9A3B-112233445566}", u"{6B2E5C8A-0C1D-4E2F-9A3B-112233445566}"},
        {"Kho khóa \xF0\x9F\x94\x91", u"Kho khóa \U0001F511"},
        {"", u""},
        {"caf\xE9", u"caf\u00E9"},               // a Latin-1 byte stands for itself
        {"\xC3", u"\u00C3"},                     // a sequence cut short
        {"\xC0\xAF", u"\u00C0\u00AF"},           // an overlong form
        {"\xED\xA0\x80", u"\u00ED\u00A0\u0080"}, // an encoded surrogate
        {"a\xE1\xBB"
         "b",
         u"a\u00E1\u00BB"
         "b"},                                                // a broken sequence, then ASCII again
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)}, // the whole length, NUL included
    };
    for (const auto& c : cases) {
        TokenContext context;
        FilledTemplate().add(CKA_IXA_CONTAINER_NAME, c.bytes, 'X').decode(context);
        EXPECT_EQ(context.containerName, c.text) << c.bytes;
        EXPECT_EQ(context.labelText, u"") << "the container attribute carries no extra byte to look at";
    }
}

TEST(DecodeObjectAttributes, LabelRules) {
    TokenContext context;
    FilledTemplate().add(CKA_LABEL, "Khóa ký số").decode(context);
    EXPECT_EQ(context.labelText, u"Khóa ký số");

    FilledTemplate().add(CKA_LABEL, "").decode(context);
    EXPECT_EQ(context.labelText, u"[!! NULL !!]");

    FilledTemplate().add(CKA_LABEL, "abc", 'd').decode(context);
    EXPECT_EQ(context.labelText, u"[!! NOT STRING !!]");
    FilledTemplate().add(CKA_APPLICATION, "", 'd').decode(context);
    EXPECT_EQ(context.labelText, u"[!! NOT STRING !!]") << "the byte after is checked before emptiness";

    FilledTemplate().add(CKA_LABEL, "first").add(CKA_APPLICATION, "second").decode(context);
    EXPECT_EQ(context.labelText, u"second");
    FilledTemplate().add(CKA_APPLICATION, "second").add(CKA_LABEL, "first").decode(context);
    EXPECT_EQ(context.labelText, u"first");

    context.containerName = u"kept";
    context.labelText = u"kept";
    FilledTemplate()
        .unavailable(CKA_LABEL)
        .unavailable(CKA_IXA_CONTAINER_NAME)
        .add(CKA_VALUE, "ignored", 'x')
        .add(CKA_ID, "ignored", 'x')
        .decode(context);
    EXPECT_EQ(context.labelText, u"kept");
    EXPECT_EQ(context.containerName, u"kept");
}

} // namespace
