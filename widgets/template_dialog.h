// CTemplateDialog: a window built from its dialog template (res/dialog_template.h).
//
// The constructor creates every control of the template as a direct child, in template order, with the
// template's text, styles and geometry (dialog units mapped with the window's own font, see
// layout_adapter.h). Controls stay reachable by id and are named "ctl<id>" (for example "ctl1042") so
// tests can find them. Classes map to widgets as follows:
//
//   Static     QLabel (plain text, word wrap)     Tree        CDirTreeCtrl
//   Edit       QLineEdit                           Picture     CBitmapPicture
//   ColorEdit  CColorEdit                          Icon        QLabel with the icon
//   Button     QPushButton                         WebBrowser  CWebBrowser2 (blank)
//   GroupBox   QGroupBox (lets the mouse through to the controls it frames)
//
// Child templates (the pages) become widgets inside `parent`, hidden until the owner shows them. The
// others become windows of their own, owned by `parent` and modal when run with exec().
//
// Keys and buttons, as dialogs have always had them:
//   - Enter sends the default command: a focused push button is clicked; otherwise the button with the
//     default-button style, or button 1; when the template has no such button, accept() (OnOK) runs.
//   - Escape clicks button 2, or runs reject() (OnCancel) when there is none.
//   - Button 1 runs accept() and button 2 reject() unless a subclass connects them otherwise
//     (DisconnectStandardButtons). Pages override accept()/reject() where Enter/Escape mean something
//     else; note that QDialog's own accept()/reject() hide a page.
//
// A subclass binds its members in its constructor, then initialises:
//
//     CPinCode::CPinCode(QWidget* parent) : CTemplateDialog(115, parent) {
//         m_newPin = Bind<CColorEdit>(121);
//         ...
//         ApplyDialogLayout(this, 115);
//     }
#pragma once

#include "res/dialog_template.h"

#include <QDialog>
#include <QPointer>
#include <stdexcept>
#include <string>
#include <vector>

class CTemplateDialog : public QDialog {
    Q_OBJECT
public:
    // Throws std::invalid_argument when there is no template with this id.
    explicit CTemplateDialog(int templateId, QWidget* parent = nullptr);

    int TemplateId() const { return m_template->id; }
    const DialogTemplate& Template() const { return *m_template; }

    // The first control with this id, or nullptr (also when it has been deleted).
    QWidget* Control(int id) const;
    template <class T> T* ControlAs(int id) const { return qobject_cast<T*>(Control(id)); }
    // The controls in template order; an entry is null once its control has been deleted.
    const std::vector<QPointer<QWidget>>& Controls() const { return m_controls; }

    // Runs the command of a control id as a click would: clicks the push button with this id when there
    // is an enabled one, runs accept() for 1 and reject() for 2 when there is no button with the id.
    void SendCommand(int id);

protected:
    // The control with this id as a T. Throws std::logic_error when it is missing or of another class:
    // a template and its class disagree.
    template <class T> T* Bind(int id) const {
        T* control = ControlAs<T>(id);
        if (control == nullptr) {
            throw std::logic_error("dialog " + std::to_string(TemplateId()) + ": control " +
                                   std::to_string(id) + " is missing or of another class");
        }
        return control;
    }

    // Lets a subclass handle buttons 1 and 2 on its own instead of accept() and reject().
    void DisconnectStandardButtons();

    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* CreateControl(const ControlTemplate& entry);
    int DefaultCommandId() const;

    const DialogTemplate* m_template;
    std::vector<QPointer<QWidget>> m_controls;
};
