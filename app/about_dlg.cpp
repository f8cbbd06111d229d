#include "app/about_dlg.h"

#include "res/resources.h"
#include "text/lang_text.h"

CAboutDlg::CAboutDlg(QWidget* parent) : CTemplateDialog(100, parent), m_icon(LoadIcon(128)) {
    setWindowIcon(m_icon);
    setWindowTitle(QString::fromStdU16String(LangText(LangKey::kAboutTitle)));
}
