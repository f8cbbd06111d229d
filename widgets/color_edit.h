// CColorEdit: an edit field that can paint its own background, and the focus colouring of the pages.
//
// Until its first colour change a field shows the default edit colours. SetBackColor gives it a
// background brush of that colour (black text) and redraws it at once. The pages colour the fields
// that take part in focus colouring yellow while they have the focus and white after they lose it:
//
//     ConnectFocusColouring(m_newPin);
//
// Fields that are not connected keep the default colours all the time.
#pragma once

#include <QColor>
#include <QLineEdit>

// Yellow while a field has the focus, white after it has lost it.
inline const QColor kFocusColour{255, 255, 0};
inline const QColor kNoFocusColour{255, 255, 255};

class CColorEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit CColorEdit(QWidget* parent = nullptr);

    // Takes `colour` as the background (with black text) and repaints at once. An invalid colour drops
    // the brush, and the field goes back to the default colours.
    void SetBackColor(const QColor& colour);
    QColor BackColor() const { return m_backColor; }
    QColor TextColor() const { return m_textColor; }
    // True once a colour change has given the field its own brush.
    bool HasBrush() const { return m_hasBrush; }

    // A flat one-pixel frame instead of the sunken one.
    void SetStaticEdge(bool on);
    bool StaticEdge() const { return m_staticEdge; }

    // Without auto scrolling the field takes only as much text as its width shows.
    void SetAutoHScroll(bool on);
    bool AutoHScroll() const { return m_autoHScroll; }
    // Only the digits 0 to 9 can be typed.
    void SetDigitsOnly(bool on);

    // Width in pixels the text can take without scrolling.
    int TextRoom() const;

signals:
    // The field gained (SetFocusNotify) or lost (KillFocusNotify) the keyboard focus.
    void SetFocusNotify();
    void KillFocusNotify();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void UpdateValidator();

    QColor m_backColor;
    QPalette m_defaultPalette; // the colours before the first brush
    QColor m_textColor{0, 0, 0};
    bool m_hasBrush = false;
    bool m_staticEdge = false;
    bool m_autoHScroll = true;
    bool m_digitsOnly = false;
};

// Colours `edit` yellow when it gains the focus and white when it loses it.
void ConnectFocusColouring(CColorEdit* edit);
