// ixa-admintool: the token administration tool.
#include "app/startup_work.h"
#include "app/tovrel_app.h"
#include "base/process_guard.h"
#include "pages/qt_texts.h"
#include "widgets/fonts.h"

#include <QApplication>

namespace {

void NameApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("ixa-admintool"));
    QCoreApplication::setApplicationVersion(QStringLiteral(IXA_VERSION));
}

} // namespace

int main(int argc, char** argv) {
    ProtectProcessMemory(); // before any PIN can reach memory

    int exitCode = 0;
    if (CTovrelApp::AsksOnlyForHelp(argc, argv)) {
        // Help and version need no display.
        QCoreApplication application(argc, argv);
        NameApplication();
        CTovrelApp::ParseCommandLine(QCoreApplication::arguments(), exitCode);
        return exitCode;
    }

    // Begun before the application object, whose making it runs beside.
    StartUpWork early;
    QApplication application(argc, argv);
    NameApplication();
    QGuiApplication::setDesktopFileName(QStringLiteral("ixa-admintool"));
    InstallFontSubstitutes();
    InstallQtTexts();

    const std::optional<CTovrelApp::Options> options =
        CTovrelApp::ParseCommandLine(QApplication::arguments(), exitCode);
    if (!options) {
        return exitCode;
    }
    CTovrelApp tool(*options);
    return tool.InitInstance(&early);
}
