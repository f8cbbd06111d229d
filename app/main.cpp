// ixa-admintool: the token administration tool.
#include "tovrel_app.h"
#include "widgets/fonts.h"

#include <QApplication>

int main(int argc, char** argv) {
    ProtectProcessMemory(); // before any PIN can reach memory
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ixa-admintool"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.20.0423"));
    QApplication::setDesktopFileName(QStringLiteral("ixa-admintool"));
    InstallFontSubstitutes();

    int exitCode = 0;
    const std::optional<CTovrelApp::Options> options =
        CTovrelApp::ParseCommandLine(QApplication::arguments(), exitCode);
    if (!options) {
        return exitCode;
    }
    CTovrelApp tool(*options);
    return tool.InitInstance();
}
