/*
 * Turns the command line and a series of start-up checks into either a running main window or an
 * exit code. ParseCommandLine yields options or a code to end with; the options pass through the
 * constructor to InitInstance, which tests the middleware and working directory, then the instance
 * lock, then the language setting, and only then runs the window. The lock is kept in the object,
 * so it outlasts InitInstance.
 */
#include "app/tovrel_app.h"

#include "text/lang_text.h"
#include "text/settings.h"
#include "token/context.h"
#include "widgets/message_box.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>
#include <string_view>
#include <unistd.h>

CTovrelApp::CTovrelApp(Options options) : m_options(std::move(options)) {}

CTovrelApp::~CTovrelApp() = default;

int CTovrelApp::InitInstance(StartUpWork* early) {
    TokenContext startup;
    // The language file is looked for from the working directory: a process without one (it was
    // removed under it) cannot work either.
    char cwd[4096];
    // A path that does not fit in the buffer with its terminator also gives null, and so counts as
    // having no directory.
    const bool haveDirectory = getcwd(cwd, sizeof cwd) != nullptr && cwd[0] != '\0';
    // With `early` this blocks until its thread has the answer, and `startup` stays unused.
    const bool bound = early != nullptr ? early->MiddlewareBound() : LoadMiddleware(startup);
    if (early != nullptr) {
        early->AwaitFontConfiguration(); // before any window, the message's too, measures a font
    }
    // Tested before the lock, so a second copy that cannot bind the middleware shows the message
    // instead of ending silently.
    if (!bound || !haveDirectory) {
        MessageBox::Show(nullptr, QString::fromUtf8(kMiddlewareMissingMessage), QString(),
                         MessageBox::Icon::Warning);
        return kExitNoMiddleware;
    }
    // The library stays loaded and initialised: the context is dropped without releasing it.

    m_instanceLock = std::make_unique<SingleInstanceLock>(kSingleInstanceName, m_options.lockDirectory);
    // Only HeldByOther ends the program; Unavailable falls through, and the window opens without a
    // lock.
    if (m_instanceLock->state() == SingleInstanceLock::State::HeldByOther) {
        return kExitOk; // another copy runs: end without a word
    }

    // An unknown language setting is said before the window opens: its texts are Vietnamese then.
    if (const std::string& language = CurrentSettings().unknownLanguage; !language.empty()) {
        MessageBox::Show(nullptr,
                         QString::fromStdU16String(LangText(LangKey::kUnknownLanguage))
                             .replace(QStringLiteral("%1"), QString::fromStdString(language)),
                         QString(), MessageBox::Icon::Warning);
    }

    // A local, so it is destroyed on return while m_instanceLock is still held.
    CTovrelDlg window(m_options.window);
    if (m_options.exitAfterFirstPaint) {
        // Connected before exec(), which blocks until the window closes.
        QObject::connect(&window, &CTovrelDlg::FirstPainted, &window, [&window] {
            std::fputs("first-paint\n", stdout);
            // Standard output is fully buffered on a pipe; without the flush a reader would get
            // the line late.
            std::fflush(stdout);
            window.done(0);
        });
    }
    window.exec();
    return kExitOk;
}

// Scans the raw arguments, so it needs no application object. An option in any place counts: for
// `--all-pages -h` it returns true at i = 2.
bool CTovrelApp::AsksOnlyForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-h" || argument == "--help" || argument == "--help-all" || argument == "-v" ||
            argument == "--version") {
            return true;
        }
    }
    return false;
}

// Writes `exitCode` only when it returns nullopt; with options returned, the caller's value is
// untouched.
std::optional<CTovrelApp::Options> CTovrelApp::ParseCommandLine(const QStringList& arguments, int& exitCode) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Ixa AdminTool: administration of a USB PKI token."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption allPages(
        QStringLiteral("all-pages"),
        QStringLiteral(
            "Also offer the token information, change token name and unlock code pages in the tree "
            "(the all_pages setting does the same)."));
    QCommandLineOption firstPaint(QStringLiteral("exit-after-first-paint"),
                                  QStringLiteral("End once the window has been painted (for measurements)."));
    firstPaint.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(allPages);
    parser.addOption(firstPaint);

    // parse() reports failure and leaves ending to the caller, where process() would exit by
    // itself; help and version are therefore handled below.
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "%s\n%s", qUtf8Printable(parser.errorText()), qUtf8Printable(parser.helpText()));
        exitCode = 2;
        return std::nullopt;
    }
    // Comes before the version and positional checks: `--help extra` prints the help and gives 0,
    // not 2.
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qUtf8Printable(parser.helpText()), stdout);
        exitCode = kExitOk;
        return std::nullopt;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("%s %s\n", qUtf8Printable(QCoreApplication::applicationName()),
                    qUtf8Printable(QCoreApplication::applicationVersion()));
        exitCode = kExitOk;
        return std::nullopt;
    }
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "Unexpected argument: %s\n%s",
                     qUtf8Printable(parser.positionalArguments().front()), qUtf8Printable(parser.helpText()));
        exitCode = 2;
        return std::nullopt;
    }

    Options options;
    // Either source is enough, so leaving out --all-pages does not override the setting.
    options.window.allPages = parser.isSet(allPages) || CurrentSettings().allPages;
    options.exitAfterFirstPaint = parser.isSet(firstPaint);
    return options;
}
