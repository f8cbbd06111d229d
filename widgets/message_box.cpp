#include "widgets/message_box.h"

#include <QMessageBox>
#include <QtGlobal>
#include <deque>
#include <memory>

namespace {

struct TestState {
    bool on = false;
    std::deque<MessageBox::Answer> answers;
    std::vector<MessageBox::Shown> shown;
    std::function<void(const QString&)> failureHandler;
    std::function<void(QMessageBox&)> inspector;
};

TestState& State() {
    static TestState state;
    return state;
}

void Fail(const QString& problem) {
    if (State().failureHandler) {
        State().failureHandler(problem);
    } else {
        qCritical("%s", qUtf8Printable(problem));
    }
}

bool Offers(MessageBox::Buttons buttons, MessageBox::Answer answer) {
    using A = MessageBox::Answer;
    switch (buttons) {
    case MessageBox::Buttons::Ok:
        return answer == A::Ok;
    case MessageBox::Buttons::OkCancel:
        return answer == A::Ok || answer == A::Cancel;
    case MessageBox::Buttons::YesNo:
        return answer == A::Yes || answer == A::No;
    case MessageBox::Buttons::YesNoCancel:
        return answer == A::Yes || answer == A::No || answer == A::Cancel;
    case MessageBox::Buttons::RetryCancel:
        return answer == A::Retry || answer == A::Cancel;
    }
    return false;
}

QMessageBox::StandardButtons StandardButtonsFor(MessageBox::Buttons buttons) {
    switch (buttons) {
    case MessageBox::Buttons::Ok:
        return QMessageBox::Ok;
    case MessageBox::Buttons::OkCancel:
        return QMessageBox::Ok | QMessageBox::Cancel;
    case MessageBox::Buttons::YesNo:
        return QMessageBox::Yes | QMessageBox::No;
    case MessageBox::Buttons::YesNoCancel:
        return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case MessageBox::Buttons::RetryCancel:
        return QMessageBox::Retry | QMessageBox::Cancel;
    }
    return QMessageBox::Ok;
}

QMessageBox::StandardButton StandardButtonFor(MessageBox::Answer answer) {
    switch (answer) {
    case MessageBox::Answer::Ok:
        return QMessageBox::Ok;
    case MessageBox::Answer::Cancel:
        return QMessageBox::Cancel;
    case MessageBox::Answer::Yes:
        return QMessageBox::Yes;
    case MessageBox::Answer::No:
        return QMessageBox::No;
    case MessageBox::Answer::Retry:
        return QMessageBox::Retry;
    }
    return QMessageBox::NoButton;
}

QMessageBox::Icon QtIcon(MessageBox::Icon icon) {
    switch (icon) {
    case MessageBox::Icon::Error:
        return QMessageBox::Critical;
    case MessageBox::Icon::Warning:
        return QMessageBox::Warning;
    case MessageBox::Icon::Information:
        return QMessageBox::Information;
    case MessageBox::Icon::Question:
        return QMessageBox::Question;
    case MessageBox::Icon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

} // namespace

// The box as the program shows it.
std::unique_ptr<QMessageBox> Build(QWidget* owner, const QString& text, const QString& caption,
                                   MessageBox::Icon icon, MessageBox::Buttons buttons,
                                   std::optional<MessageBox::Answer> defaultAnswer) {
    auto messageBox = std::make_unique<QMessageBox>(
        QtIcon(icon), caption.isEmpty() ? QStringLiteral("Ixa AdminTool") : caption, text,
        StandardButtonsFor(buttons), owner);
    messageBox->setTextFormat(Qt::PlainText);
    messageBox->setWindowModality(Qt::ApplicationModal);
    if (defaultAnswer) {
        messageBox->setDefaultButton(StandardButtonFor(*defaultAnswer));
    }
    return messageBox;
}

MessageBox::Answer MessageBox::SafeAnswer(Buttons buttons) {
    switch (buttons) {
    case Buttons::Ok:
        return Answer::Ok;
    case Buttons::YesNo:
        return Answer::No;
    case Buttons::OkCancel:
    case Buttons::YesNoCancel:
    case Buttons::RetryCancel:
        return Answer::Cancel;
    }
    return Answer::Ok;
}

MessageBox::Answer MessageBox::Show(QWidget* owner, const QString& text, const QString& caption, Icon icon,
                                    Buttons buttons, std::optional<Answer> defaultAnswer) {
    TestState& state = State();
    if (state.on) {
        Shown box{owner, owner, text, caption, icon, buttons, SafeAnswer(buttons), false, defaultAnswer};
        if (state.inspector) {
            const std::unique_ptr<QMessageBox> shown =
                Build(owner, text, caption, icon, buttons, defaultAnswer);
            shown->show();
            state.inspector(*shown);
        }
        if (defaultAnswer && !Offers(buttons, *defaultAnswer)) {
            Fail(QStringLiteral("default answer %1 is not a button of ")
                     .arg(QLatin1String(ToString(*defaultAnswer))) +
                 Describe(box));
        }
        if (state.answers.empty()) {
            state.shown.push_back(box);
            Fail(QStringLiteral("message box shown with no answer queued: ") + Describe(box));
            return box.answer;
        }
        const Answer queued = state.answers.front();
        state.answers.pop_front();
        box.answered = true;
        if (Offers(buttons, queued)) {
            box.answer = queued;
        } else {
            Fail(QStringLiteral("queued answer %1 is not a button of ").arg(QLatin1String(ToString(queued))) +
                 Describe(box));
        }
        state.shown.push_back(box);
        return box.answer;
    }

    const std::unique_ptr<QMessageBox> messageBox = Build(owner, text, caption, icon, buttons, defaultAnswer);
    switch (messageBox->exec()) {
    case QMessageBox::Ok:
        return Answer::Ok;
    case QMessageBox::Yes:
        return Answer::Yes;
    case QMessageBox::No:
        return Answer::No;
    case QMessageBox::Retry:
        return Answer::Retry;
    case QMessageBox::Cancel:
        return Answer::Cancel;
    default:
        return SafeAnswer(buttons); // closed from the title bar
    }
}

void MessageBox::SetInspector(std::function<void(QMessageBox&)> inspect) {
    State().inspector = std::move(inspect);
}

void MessageBox::SetTestMode(bool on) {
    State().on = on;
    ResetTestState();
}

bool MessageBox::TestMode() {
    return State().on;
}

void MessageBox::QueueAnswer(Answer answer) {
    State().answers.push_back(answer);
}

std::size_t MessageBox::PendingAnswers() {
    return State().answers.size();
}

std::vector<MessageBox::Shown> MessageBox::TakeShown() {
    std::vector<Shown> shown;
    shown.swap(State().shown);
    return shown;
}

const std::vector<MessageBox::Shown>& MessageBox::ShownSoFar() {
    return State().shown;
}

void MessageBox::ResetTestState() {
    State().answers.clear();
    State().shown.clear();
}

void MessageBox::SetFailureHandler(std::function<void(const QString&)> handler) {
    State().failureHandler = std::move(handler);
}

QString MessageBox::Describe(const Shown& box) {
    return QStringLiteral("[%1, %2, caption \"%3\", owner %4] \"%5\"")
        .arg(QLatin1String(ToString(box.icon)), QLatin1String(ToString(box.buttons)), box.caption,
             box.ownerAtShow != nullptr ? box.ownerAtShow->objectName() : QStringLiteral("none"), box.text);
}

const char* ToString(MessageBox::Icon icon) {
    switch (icon) {
    case MessageBox::Icon::None:
        return "no icon";
    case MessageBox::Icon::Error:
        return "error";
    case MessageBox::Icon::Warning:
        return "warning";
    case MessageBox::Icon::Information:
        return "information";
    case MessageBox::Icon::Question:
        return "question";
    }
    return "?";
}

const char* ToString(MessageBox::Buttons buttons) {
    switch (buttons) {
    case MessageBox::Buttons::Ok:
        return "OK";
    case MessageBox::Buttons::OkCancel:
        return "OK/Cancel";
    case MessageBox::Buttons::YesNo:
        return "Yes/No";
    case MessageBox::Buttons::YesNoCancel:
        return "Yes/No/Cancel";
    case MessageBox::Buttons::RetryCancel:
        return "Retry/Cancel";
    }
    return "?";
}

const char* ToString(MessageBox::Answer answer) {
    switch (answer) {
    case MessageBox::Answer::Ok:
        return "OK";
    case MessageBox::Answer::Cancel:
        return "Cancel";
    case MessageBox::Answer::Yes:
        return "Yes";
    case MessageBox::Answer::No:
        return "No";
    case MessageBox::Answer::Retry:
        return "Retry";
    }
    return "?";
}
