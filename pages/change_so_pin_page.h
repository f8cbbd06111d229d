// CChangeSOPIN: the page on which the administrator changes the token's SO PIN (dialog 1071).
//
// Accept (button 123, or Enter) checks the three entries against the token's PIN length limits and
// each other, logs in as SO with the current SO PIN, sets the new one and tells the outcome; after a
// refusal it shows the SO tries left with the retry limit, or that the SO PIN is locked. The SO login
// ends with the command. Cancel (button 124, or Escape) empties the fields.
#pragma once

#include "pages/page_support.h"

class CColorEdit;
class QGroupBox;
class QLabel;
class QPushButton;

class CChangeSOPIN : public CTokenPage {
    Q_OBJECT
public:
    explicit CChangeSOPIN(QWidget* parent);

protected:
    // Accept: button 123 and Enter.
    void OnOK() override;
    // Cancel: button 124 and Escape. Empties the three fields; no token call.
    void OnCancel() override;

private:
    void ClearFields();

    QLabel* m_title;
    QLabel* m_currentPinLabel;
    QLabel* m_newPinLabel;
    QLabel* m_confirmationLabel;
    CColorEdit* m_currentPin;
    CColorEdit* m_newPin;
    CColorEdit* m_confirmation;
    QPushButton* m_accept;
    QPushButton* m_cancel;
    QGroupBox* m_frame;
    PageFonts m_fonts;
};
