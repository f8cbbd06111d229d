// ixa-screenshots: saves a picture of the main window on every page, of the About box and of the
// certificates page's key request dialog into the folder given as its argument. Run by
// scripts/screenshots, on a software token made for the run and with no settings of the machine or the
// user, so the pictures look the same on every machine.
#include "app/about_dlg.h"
#include "app/tovrel_dlg.h"
#include "pages/key_request_dialog.h"
#include "tests/support/token_environment.h"
#include "widgets/dir_tree_ctrl.h"
#include "widgets/fonts.h"

#include <QApplication>
#include <QDir>
#include <QTest>
#include <QTreeWidgetItemIterator>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Shot {
    const char* file;
    PageId page;
};

// The tree entry of a page, found by the page it carries.
QTreeWidgetItem* FindEntry(const CDirTreeCtrl& tree, PageId page) {
    for (QTreeWidgetItemIterator it(const_cast<CDirTreeCtrl*>(&tree)); *it != nullptr; ++it) {
        if (CTovrelDlg::EntryPage(*it) == page) {
            return *it;
        }
    }
    return nullptr;
}

// Lets the window settle (queued selections, layout) before it is painted.
void Settle() {
    QTest::qWait(150);
}

bool Save(QWidget* widget, const QDir& folder, const QString& file) {
    const QString path = folder.filePath(file);
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "ixa-screenshots: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // The language: vi (the default) or en, as the language setting takes it.
    const std::string language = argc == 3 ? argv[2] : "vi";
    if ((argc != 2 && argc != 3) || (language != "vi" && language != "en")) {
        std::fprintf(stderr, "usage: ixa-screenshots <folder> [vi|en]\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // No settings of the machine or the user: the built-in program key and PIN entries.
    const testsupport::TempDirectory home;
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "TMPDIR"}) {
        setenv(variable, home.path().c_str(), 1);
    }
    for (const char* variable : {"IXA_LANGUAGE_FILE", "IXA_PROGRAM_KEY1", "IXA_PROGRAM_KEY2",
                                 "IXA_DEFAULT_PIN", "IXA_DEFAULT_SO_PIN", "IXA_ALL_PAGES"}) {
        unsetenv(variable);
    }
    setenv("IXA_LANGUAGE", language.c_str(), 1);

    QApplication app(argc, argv);
    InstallFontSubstitutes();
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "ixa-screenshots: cannot make the folder %s\n", argv[1]);
        return 1;
    }

    const testsupport::SoftTokenEnvironment env;
    softtoken::NewTokenSettings token;
    token.label = "Ixa Token Test";
    token.serial = "IXA-SHOT-0001";
    token.soPin = "So-Pin#2468";
    token.userPin = "246813";
    env.createToken(token);
    bool ok = true;
    {
        CTovrelDlg window(CTovrelDlg::Options{/*allPages=*/true});
        window.show();
        Settle();
        const Shot shots[] = {
            {"main-change-PIN.png", PageId::ChangePin},
            {"main-reset-PIN.png", PageId::ResetPin},
            {"main-change-SO-PIN.png", PageId::ChangeSoPin},
            {"main-change-token-name.png", PageId::ChangeTokenName},
            {"main-unlock-code.png", PageId::UnlockCode},
            {"main-token-information.png", PageId::TokenInfo},
            {"main-initialise-token.png", PageId::InitToken},
            {"main-certificates.png", PageId::Certificates},
            {"main-start-page.png", PageId::About},
        };
        for (const Shot& shot : shots) {
            QTreeWidgetItem* entry = FindEntry(*window.Tree(), shot.page);
            if (entry == nullptr) {
                std::fprintf(stderr, "ixa-screenshots: no tree entry for %s\n", shot.file);
                ok = false;
                continue;
            }
            window.Tree()->setCurrentItem(entry);
            Settle();
            ok = Save(&window, folder, QString::fromLatin1(shot.file)) && ok;
        }
        CAboutDlg box(&window);
        box.show();
        Settle();
        ok = Save(&box, folder, QStringLiteral("about-box.png")) && ok;
        box.close();
        CKeyRequestDialog request(&window);
        request.show();
        Settle();
        ok = Save(&request, folder, QStringLiteral("key-request-dialog.png")) && ok;
        window.close();
    }
    return ok ? 0 : 1;
}
