// CAboutDlg: the About box (template 100), run modally from the main window.
#pragma once

#include "widgets/template_dialog.h"

#include <QIcon>

class CAboutDlg : public CTemplateDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

private:
    QIcon m_icon;
};
