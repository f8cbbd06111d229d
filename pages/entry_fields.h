// The edit fields of the pages: PINs taken out of them and wiped, fields emptied or filled from the
// start, and the checks the PIN pages run on what was typed.
#pragma once

#include "admin/pin_rules.h"
#include "base/secure_buffer.h"
#include "token/context.h"

#include <QString>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string_view>

class QLineEdit;
class QWidget;

// The text of a field as it stands, copied straight into a SecureText. The field keeps its text.
SecureText TakeText(const QLineEdit* field);

// Empties a field. Unlike QLineEdit::clear(), setting the text also drops the field's undo history,
// which holds every character typed.
void EmptyField(QLineEdit* field);

// Puts a text the program chose into a field and shows it from its first character. QLineEdit leaves
// the cursor at the end of a set text, so a text longer than the field would show only its tail.
void ShowFromStart(QLineEdit* field, const QString& text);

// True when every text is at most U+00FF throughout.
bool AllLatin1(std::initializer_list<const SecureText*> texts);

// The three PIN fields of the change PIN, change SO PIN and reset PIN pages, read as they stand: the
// PIN that proves who asks (current PIN or SO PIN), the new PIN and its confirmation.
struct PinEntries {
    SecureText proof;
    SecureText newPin;
    SecureText confirmation;
};
PinEntries TakePinEntries(const QLineEdit* proof, const QLineEdit* newPin, const QLineEdit* confirmation);

// The checks those pages run before they ask the token for a change, in their order: every character
// fits the token's 8-bit text, the token can be reached, each of the three lengths lies within the
// token's limits, and the confirmation equals the new PIN. The first failing check shows its message
// (owned by `page`) and gives false; on true, `context` holds the open session and `info` the token's
// information.
bool CheckPinEntries(QWidget* page, const PinEntries& entries, TokenContext& context, CK_TOKEN_INFO& info);

// After the token refused the PIN of `role`: shows the tries left, or that the PIN is locked (see
// RefusedPinOutcome); when the context's session has ended with its token (CheckBoundToken), that the
// token was changed instead. False, with nothing shown, when the counters could not be read.
bool TellTriesLeft(QWidget* page, TokenContext& context, PinRole role);
