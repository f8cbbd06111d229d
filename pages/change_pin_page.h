// CPinCode: the page on which the token's user changes the user PIN (dialog 115).
//
// Accept (button 123, or Enter) checks the three entries against the token's PIN length limits and
// each other, asks the token to change the PIN and tells the outcome; after a refusal it shows the
// tries left or that the PIN is locked. Cancel (button 124, or Escape) empties the fields.
#pragma once

#include "pages/page_support.h"

#include <cstdint>

class CColorEdit;
class QGroupBox;
class QLabel;
class QPushButton;

class CPinCode : public CTokenPage {
    Q_OBJECT
public:
    explicit CPinCode(QWidget* parent);

    // 1 after a successful change, 0 after a refusal whose retry counters could not be read; the main
    // window reads and clears it before it shows the certificates page.
    std::uint32_t m_tokenChanged = 0;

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
