// CAbout: the start page (template 138). A picture filling the page, with the web browser control over
// the same area; the browser is created blank and lets the picture show through.
#pragma once

#include "widgets/template_dialog.h"

class CBitmapPicture;
class CWebBrowser2;

class CAbout : public CTemplateDialog {
    Q_OBJECT
public:
    explicit CAbout(QWidget* parent);

    // The picture control (139), to which the main window gives its bitmap.
    CBitmapPicture* Picture() const { return m_picture; }

private:
    CWebBrowser2* m_browser;
    CBitmapPicture* m_picture;
};
