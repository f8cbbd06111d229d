// MessageBox: the one way every window of the tool shows a message box.
//
// The program shows a modal QMessageBox with the owner as its parent. In test mode nothing is shown:
// tests queue the answers the boxes are to give, in order, and read back every box that was shown
// (text, caption, icon, buttons, owner). A box shown with no answer queued is a failure: the failure
// handler hears of it (tests make it fail the running test), the box is recorded as unanswered, and it
// returns the safe answer (SafeAnswer) at once instead of blocking.
//
//     MessageBox::Show(this, text, caption, MessageBox::Icon::Information);
//
// User-interface thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QMessageBox;

class MessageBox {
public:
    enum class Icon { None, Error, Warning, Information, Question };
    enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel };
    enum class Answer { Ok, Cancel, Yes, No, Retry };

    struct Shown {
        QPointer<QWidget> owner;
        QWidget* ownerAtShow = nullptr; // for comparisons after the owner is gone; never dereferenced
        QString text;
        QString caption;
        Icon icon = Icon::None;
        Buttons buttons = Buttons::Ok;
        Answer answer = Answer::Ok;          // what Show returned
        bool answered = false;               // false: no answer was queued (test mode)
        std::optional<Answer> defaultAnswer; // the button Enter presses, when the caller chose one
    };

    // Shows the box and returns the user's answer. The caption may be empty (the application's name
    // is used then) and the owner null. `defaultAnswer`, one of the box's buttons, is the one Enter
    // presses and the one that has the focus; a question whose Yes destroys something passes No.
    static Answer Show(QWidget* owner, const QString& text, const QString& caption, Icon icon,
                       Buttons buttons = Buttons::Ok, std::optional<Answer> defaultAnswer = std::nullopt);

    // The answer of a box closed without a choice: Cancel where it exists, No for Yes/No, else Ok.
    static Answer SafeAnswer(Buttons buttons);

    // Test mode. Turning it on or off clears the queue and the record.
    static void SetTestMode(bool on);
    static bool TestMode();
    static void QueueAnswer(Answer answer);
    static std::size_t PendingAnswers();
    // The boxes shown since the last TakeShown or ResetTestState, oldest first; clears the record.
    static std::vector<Shown> TakeShown();
    static const std::vector<Shown>& ShownSoFar();
    // Drops queued answers and recorded boxes; the mode and the handler stay.
    static void ResetTestState();
    // Hears of each problem in test mode: a box with no answer queued, or a queued answer that is not
    // one of the box's buttons. Without a handler the problem goes to qCritical.
    static void SetFailureHandler(std::function<void(const QString& problem)> handler);

    static QString Describe(const Shown& box);

    // Test mode: when set, each box is also built as the program builds it, shown and handed to
    // `inspect` before the queued answer is given, so a test sees its buttons as the user would.
    static void SetInspector(std::function<void(QMessageBox& box)> inspect);
};

const char* ToString(MessageBox::Icon icon);
const char* ToString(MessageBox::Buttons buttons);
const char* ToString(MessageBox::Answer answer);
