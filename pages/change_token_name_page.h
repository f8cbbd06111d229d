// CChangeTokenName: shows the token's label and writes a new one through the middleware's label entry,
// then reads it back. No PIN and no login are involved.
#pragma once

#include "token/context.h"
#include "widgets/template_dialog.h"

#include <QFont>
#include <cstdint>

class CColorEdit;
class QGroupBox;
class QLabel;
class QPushButton;

class CChangeTokenName : public CTemplateDialog {
    Q_OBJECT
public:
    static constexpr int kTemplateId = 1012;
    static constexpr int kTitleFrameId = 1038;
    static constexpr int kCurrentNameId = 1018;

    explicit CChangeTokenName(QWidget* parent = nullptr);

    // The frame and the current name, which the main window gives its title font.
    QGroupBox* TitleFrame() const { return m_frame; }
    QLabel* CurrentNameDisplay() const { return m_currentName; }

    // Read and cleared by the main window before it shows the certificates page. A new label does
    // not touch the login, so the page only clears it when it initialises.
    std::uint32_t m_tokenChanged = 0;

public slots:
    // Button 1 and Enter.
    void OnAccept();

protected:
    void accept() override; // Enter and button 1 write the label; they never close the page
    void reject() override; // Escape leaves the page as it is
    void showEvent(QShowEvent* event) override;

private:
    void OnInitDialog();
    // Reads the label from the token into the current name display.
    void ShowCurrentName();

    QGroupBox* m_frame;
    TokenContext m_context;
    QLabel* m_title;
    QLabel* m_newNameLabel;
    QLabel* m_currentNameLabel;
    QPushButton* m_accept;
    CColorEdit* m_newName;
    QLabel* m_currentName;
    QFont m_titleFont;
    QFont m_bodyFont;
};
