// CWebBrowser2: the start page's web browser control. The tool never navigates it, so it is created
// blank: it paints nothing and lets every mouse event through, so the picture below it stays visible
// and reachable.
#pragma once

#include <QWidget>

class CWebBrowser2 : public QWidget {
    Q_OBJECT
public:
    explicit CWebBrowser2(QWidget* parent = nullptr) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setAutoFillBackground(false);
        setFocusPolicy(Qt::NoFocus);
    }
};
