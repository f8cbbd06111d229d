// CPinChangePage: what the change PIN and change SO PIN pages share. Both show a current PIN, a new PIN
// and its confirmation under a titled frame, with Accept (button 123, or Enter) and Cancel (button 124,
// or Escape). Accept checks the entries (CheckPinEntries), asks the token for the change and tells the
// outcome; after a refusal it shows the tries left or that the PIN is locked. Cancel empties the fields.
//
// Where the two pages differ is data (PinChangeForm), except for the token call itself.
#pragma once

#include "pages/entry_fields.h"
#include "pages/page_texts.h"
#include "pages/token_page.h"
#include "token/operations.h"

class CColorEdit;
class QGroupBox;
class QLabel;
class QPushButton;

struct PinChangeForm {
    int templateId;
    int frameId;
    LangKey titleKey;      // the frame's title, and the hidden title label 116
    LangKey labelKeys[3];  // labels 117 to 119: current PIN, new PIN, confirmation
    bool framedFields;     // the fields drawn with a static edge
    bool bodyFontButtons;  // the buttons take the body font
    LangKey doneKey;       // shown after the change
    PinRole refusedPin;    // whose tries a refusal tells: the user PIN's, or the SO PIN's as "left/limit"
    bool ownLengthMessage; // a length refusal (CKR_PIN_LEN_RANGE) shows the token's limits and keeps the
                           // fields
};

class CPinChangePage : public CTokenPage {
    Q_OBJECT
protected:
    CPinChangePage(const PinChangeForm& form, QWidget* parent);

    // Asks the token for the change, with entries that passed the checks on the open `context`.
    virtual TokenStatus ChangePin(TokenContext& context, const PinEntries& pins) = 0;
    // After the token's answer: `changed` when it took the new PIN; `countersRead` is false when a
    // refusal's retry counters could not be read.
    virtual void Answered(bool changed, bool countersRead) {
        (void)changed;
        (void)countersRead;
    }

    // Accept: button 123 and Enter.
    void OnOK() override;
    // Cancel: button 124 and Escape. Empties the three fields; no token call.
    void OnCancel() override;

private:
    void ClearFields();

    const PinChangeForm& m_form;
    QLabel* m_title;
    QLabel* m_labels[3];
    CColorEdit* m_currentPin;
    CColorEdit* m_newPin;
    CColorEdit* m_confirmation;
    QPushButton* m_accept;
    QPushButton* m_cancel;
    QGroupBox* m_frame;
    PageFonts m_fonts;
};
