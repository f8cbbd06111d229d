// CCPasswordPFX: the small modal dialog (template 1076) that asks for the password of a PFX/P12 file
// before the certificates page imports it.
//
// The page creates it once, the first time it is needed, and runs it with DoModal for each import. OK (button 1, or Enter in the
// field) keeps the typed text as the password; Cancel (button 2, or Escape) leaves the password of the
// last confirmed run. The field starts empty on every run and is emptied again when the run ends, so
// the typed text does not stay in the widget. The password is not checked: an empty one is returned.
#pragma once

#include "pages/entry_fields.h"
#include "widgets/template_dialog.h"

#include <QIcon>
#include <functional>

class QLabel;
class QLineEdit;

class CCPasswordPFX : public CTemplateDialog {
    Q_OBJECT
public:
    explicit CCPasswordPFX(QWidget* parent);

    // Runs the dialog modally; QDialog::Accepted after OK, QDialog::Rejected otherwise.
    int DoModal();

    // The password of the last run that ended with OK; empty until then.
    const SecureText& Password() const { return m_password; }

    // For tests: while set, DoModal shows the dialog without a modal loop and hands it to `hook`,
    // which answers it through its controls; a dialog the hook leaves open counts as cancelled. An
    // empty hook restores the modal run.
    static void SetModalHookForTests(std::function<void(CCPasswordPFX&)> hook);

public slots:
    void accept() override;
    void reject() override;

private:
    QLabel* m_prompt;
    QLineEdit* m_field;
    QIcon m_icon;
    QFont m_promptFont;
    SecureText m_password;
};
