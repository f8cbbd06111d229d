// The pieces the pages share: PINs taken out of their fields, and texts the program puts into a field.
#include "tests/pages/page_fixture.h"

#include <QLineEdit>

namespace {

TEST(SecureText, TakesTheFieldsTextAsItStands) {
    QLineEdit field;
    field.setText(QStringLiteral(u" Mật 12 "));
    const SecureText pin = TakeText(&field);
    EXPECT_EQ(pin.view(), std::u16string_view(u" Mật 12 "));
    EXPECT_EQ(pin.size(), 8u);
    EXPECT_FALSE(pin.IsLatin1());
    EXPECT_EQ(field.text(), QStringLiteral(u" Mật 12 ")) << "the field keeps its text";

    field.setText(QStringLiteral(u"àÿ~12"));
    EXPECT_TRUE(TakeText(&field).IsLatin1());
    EXPECT_TRUE(SecureText().IsLatin1());
    EXPECT_TRUE(SecureText().empty());
}

TEST(SecureText, MovingLeavesTheSourceEmpty) {
    SecureText first(u"246813");
    SecureText second(std::move(first));
    EXPECT_TRUE(first.empty()); // NOLINT(bugprone-use-after-move): the state after a move is specified
    EXPECT_EQ(second.view(), std::u16string_view(u"246813"));
    first = std::move(second);
    EXPECT_EQ(first.view(), std::u16string_view(u"246813"));
}

// A field narrower than its text shows the part around the cursor: the program's texts are read from
// their first character, as a person reads a code aloud.
TEST(ShowFromStart, ShowsTheTextFromItsFirstCharacter) {
    QLineEdit field;
    field.resize(60, field.sizeHint().height());
    field.setText(QStringLiteral("typed"));
    const QString code = QStringLiteral("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF01234567");
    ShowFromStart(&field, code);
    EXPECT_EQ(field.text(), code);
    EXPECT_EQ(field.cursorPosition(), 0);
    EXPECT_FALSE(field.hasSelectedText());
}

} // namespace
