// CTokenInfo: what the token says about itself (chip, label, serial number, memory, PIN lengths,
// versions). Read afresh each time the page is shown, emptied each time it is hidden; without a
// token the rows keep their labels and empty values, and nothing is reported.
#pragma once

#include "token/context.h"
#include "widgets/template_dialog.h"

#include <QFont>
#include <array>

class QGroupBox;
class QLabel;

class CTokenInfo : public CTemplateDialog {
    Q_OBJECT
public:
    static constexpr int kTemplateId = 132;
    static constexpr int kTitleFrameId = 1043;

    explicit CTokenInfo(QWidget* parent = nullptr);

    // The frame the main window gives its title font.
    QGroupBox* TitleFrame() const { return m_frame; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void OnInitDialog();
    // Every label in place and every value empty.
    void ShowLabelsOnly();
    void ReadToken();
    QLabel* RowControl(int id) const;

    TokenContext m_context;
    QGroupBox* m_frame;
    // Bound to 1039, 1041, 1023, 1025, 1035, 1037, 1007, 1027, 1029, 1031, 1033, 1011, 1013, 1015,
    // 1017, 1019, 1021, 1009, in this order.
    std::array<QLabel*, 18> m_rows{};
    QFont m_titleFont;
    QFont m_valueFont;
};
