// CTovrelApp: start-up. Checks that the middleware can be bound, lets only one copy run, then runs the
// main window modally; when it ends, the program ends.
#pragma once

#include "app/single_instance.h"
#include "app/startup_work.h"
#include "app/tovrel_dlg.h"

#include <QString>
#include <memory>
#include <optional>

// The one message of start-up; a fixed text, not from the language file.
inline constexpr char kMiddlewareMissingMessage[] = "Vui long cai dat phan mem middleware cua Token";

// Exit codes of the program.
inline constexpr int kExitOk = 0;           // the window ran, or another copy already runs
inline constexpr int kExitNoMiddleware = 1; // the middleware could not be bound (the message was shown)

class CTovrelApp {
public:
    struct Options {
        CTovrelDlg::Options window;
        // Ends the window once it has been painted for the first time, after writing "first-paint"
        // on standard output (for the start-up benchmark).
        bool exitAfterFirstPaint = false;
        // Where the single-instance lock lives; empty: the user's runtime directory.
        std::string lockDirectory;
    };

    explicit CTovrelApp(Options options);
    ~CTovrelApp();

    // Start-up and the main window; returns the exit code. A QApplication must exist. `early` is the
    // start-up work begun as the program started, whose binding of the middleware is the one checked;
    // without it the middleware is bound here.
    int InitInstance(StartUpWork* early = nullptr);

    // Reads the tool's options from the command line (--all-pages, …) and the settings. Prints help or
    // a problem and gives an exit code when the program should end at once.
    static std::optional<Options> ParseCommandLine(const QStringList& arguments, int& exitCode);
    // Whether the command line asks for the help or the version text, which need no window system.
    static bool AsksOnlyForHelp(int argc, char** argv);

private:
    Options m_options;
    std::unique_ptr<SingleInstanceLock> m_instanceLock; // held until the program ends
};
