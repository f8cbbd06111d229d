#include "pages/token_info_page.h"

#include "admin/token_texts.h"
#include "pages/page_texts.h"
#include "pages/token_reads.h"
#include "text/visible_text.h"
#include "token/operations.h"
#include "widgets/fonts.h"
#include "widgets/layout_adapter.h"

#include <QGroupBox>
#include <QLabel>
#include <QShowEvent>
#include <algorithm>

namespace {

constexpr int kTemplateId = 132;

constexpr std::array<int, 18> kRowIds{1039, 1041, 1023, 1025, 1035, 1037, 1007, 1027, 1029,
                                      1031, 1033, 1011, 1013, 1015, 1017, 1019, 1021, 1009};

struct Row {
    int labelId;
    LangKey label;
    int valueId;
};

// Top to bottom.
constexpr Row kRows[] = {
    {1007, LangKey::kInfoChipset, 1009},         {1011, LangKey::kInfoTokenName, 1013},
    {1015, LangKey::kInfoSerial, 1017},          {1019, LangKey::kInfoTotalMemory, 1021},
    {1023, LangKey::kInfoFreeMemory, 1025},      {1027, LangKey::kInfoMaxPinLength, 1029},
    {1031, LangKey::kInfoMinPinLength, 1033},    {1035, LangKey::kInfoHardwareVersion, 1037},
    {1039, LangKey::kInfoFirmwareVersion, 1041},
};

// The chip is not read from the token; it shows whenever the token could be read.

} // namespace

CTokenInfo::CTokenInfo(QWidget* parent) : CTokenPage(kTemplateId, parent) {
    m_frame = Bind<QGroupBox>(1043);
    for (std::size_t i = 0; i < kRowIds.size(); ++i) {
        m_rows[i] = Bind<QLabel>(kRowIds[i]);
    }

    m_titleFont = MakePageFonts(this).title;
    m_frame->setTitle(PageText(LangKey::kTokenInfoEntry));
    m_frame->setFont(m_titleFont);
    // No face: the system picks one.
    m_valueFont = LogicalFont(-MulDiv(10, logicalDpiY(), 72), 400);
    for (const Row& row : kRows) {
        RowControl(row.labelId)->setFont(m_valueFont);
        RowControl(row.valueId)->setFont(m_valueFont);
    }
    ShowLabelsOnly();
    // Gives every control the page's own font back; the main window sets the title font afterwards.
    ApplyDialogLayout(this, kTemplateId);
    // A label of 32 wide letters needs more than the template's value column.
    for (const Row& row : kRows) {
        WidenToFrame(RowControl(row.valueId), m_frame);
    }
}

QLabel* CTokenInfo::RowControl(int id) const {
    const auto found = std::find(kRowIds.begin(), kRowIds.end(), id);
    return m_rows[static_cast<std::size_t>(found - kRowIds.begin())];
}

void CTokenInfo::ShowLabelsOnly() {
    for (const Row& row : kRows) {
        RowControl(row.labelId)->setText(PageText(row.label));
        ShowTextWithTip(RowControl(row.valueId), QString());
    }
}

void CTokenInfo::showEvent(QShowEvent* event) {
    CTokenPage::showEvent(event);
    // Only the window showing the page counts, not the desktop showing the whole window again.
    if (!event->spontaneous()) {
        ReadToken();
    }
}

void CTokenInfo::hideEvent(QHideEvent* event) {
    CTokenPage::hideEvent(event);
    if (!event->spontaneous()) {
        ShowLabelsOnly();
    }
}

void CTokenInfo::ReadToken() {
    CK_TOKEN_INFO info{};
    if (!OpenTokenWithInfo(m_context, info)) {
        return;
    }
    const std::u16string values[] = {
        kChipsetText,
        TokenLabelText(info.label),
        SerialNumberText(info.serialNumber),
        SignedSumText(info.ulTotalPublicMemory, info.ulTotalPrivateMemory),
        SignedSumText(info.ulFreePrivateMemory, info.ulFreePublicMemory),
        SignedCountText(info.ulMaxPinLen),
        SignedCountText(info.ulMinPinLen),
        VersionText(info.hardwareVersion),
        VersionText(info.firmwareVersion),
    };
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        RowControl(kRows[i].labelId)->setText(PageText(kRows[i].label));
        // The label and the serial are the token's: shown with visible escapes, never as layout.
        ShowTextWithTip(RowControl(kRows[i].valueId), QString::fromStdU16String(VisibleText(values[i])));
    }
}
