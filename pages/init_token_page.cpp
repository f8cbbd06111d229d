#include "pages/init_token_page.h"

#include "base/latin1.h"
#include "pages/entry_fields.h"
#include "pages/page_messages.h"
#include "pages/page_texts.h"
#include "pages/token_reads.h"
#include "text/settings.h"
#include "token/operations.h"
#include "widgets/busy_cursor.h"
#include "widgets/color_edit.h"
#include "widgets/layout_adapter.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <string>

namespace {

constexpr int kTemplateId = 1059;
constexpr char16_t kWindowText[] = u"Ixa AdminTool";

// A retry limit of decimal digits as the block takes it: the number, held at 2147483647, cut to its low
// 8 bits (256 gives 0, 300 gives 44).
std::uint8_t RetryLimitByte(std::u16string_view digits) {
    constexpr unsigned long long kLargest = 2147483647;
    unsigned long long value = 0;
    for (char16_t digit : digits) {
        value = std::min(value * 10 + static_cast<unsigned>(digit - u'0'), kLargest);
    }
    return static_cast<std::uint8_t>(value & 0xFF);
}

std::u16string FieldText(const QLineEdit* field) {
    return field->text().toStdU16String();
}

} // namespace

CInitToken::CInitToken(QWidget* parent) : CTokenPage(kTemplateId, parent) {
    m_title = Bind<QLabel>(1070);
    m_labelCaption = Bind<QLabel>(1069);
    m_soPinCaption = Bind<QLabel>(1068);
    m_userPinCaption = Bind<QLabel>(1067);
    m_soRetryCaption = Bind<QLabel>(1065);
    m_userRetryCaption = Bind<QLabel>(1066);
    m_label = Bind<CColorEdit>(1064);
    m_soPin = Bind<CColorEdit>(1063);
    m_userPin = Bind<CColorEdit>(1062);
    m_soRetryLimit = Bind<CColorEdit>(1061);
    m_userRetryLimit = Bind<CColorEdit>(1060);
    m_ok = Bind<QPushButton>(123);
    m_frame = Bind<QGroupBox>(1002);

    connect(m_ok, &QPushButton::clicked, this, &CInitToken::OnInitialize);

    m_fonts = MakePageFonts(this);
    m_title->setFont(m_fonts.title);
    m_title->setText(PageText(LangKey::kInitTokenEntry));
    m_title->hide();
    m_frame->setFont(m_fonts.title);
    m_frame->setTitle(PageText(LangKey::kInitTokenEntry));

    // The captions keep their template texts.
    for (QWidget* control : std::initializer_list<QWidget*>{
             m_labelCaption, m_soPinCaption, m_userPinCaption, m_soRetryCaption, m_userRetryCaption, m_label,
             m_soPin, m_userPin, m_soRetryLimit, m_userRetryLimit}) {
        control->setFont(m_fonts.body);
    }
    m_ok->setText(PageText(LangKey::kInitTokenButton));
    setWindowTitle(QString::fromUtf16(kWindowText));

    // No focus colouring on this page: the fields keep the default colours.
    const SecureBytes& defaultPin = CurrentSettings().defaultPin;
    ShowFromStart(m_label, QString::fromUtf16(kDefaultLabel));
    ShowFromStart(m_soPin, QString::fromUtf8(defaultPin.view()));
    ShowFromStart(m_userPin, QString::fromUtf8(defaultPin.view()));
    ShowFromStart(m_soRetryLimit, QString::fromUtf16(kDefaultRetryLimit));
    ShowFromStart(m_userRetryLimit, QString::fromUtf16(kDefaultRetryLimit));

    ApplyDialogLayout(this, kTemplateId);
}

void CInitToken::OnInitialize() {
    const std::u16string label = FieldText(m_label);
    const SecureText soPin = TakeText(m_soPin);
    const SecureText userPin = TakeText(m_userPin);
    const std::u16string soRetryLimit = FieldText(m_soRetryLimit);
    const std::u16string userRetryLimit = FieldText(m_userRetryLimit);

    if (label.empty() || soPin.empty() || userPin.empty() || soRetryLimit.empty() || userRetryLimit.empty()) {
        ShowPageMessage(this, LangKey::kFillEveryField, MessageBox::Icon::Warning);
        return;
    }
    // The label and both PINs go to the token as 8-bit text. The retry limits need no such check: only
    // digits pass them.
    if (!IsLatin1(label) || !AllLatin1({&soPin, &userPin})) {
        ShowPageMessage(this, LangKey::kInitCharacters, MessageBox::Icon::Warning);
        return;
    }

    TokenContext context;
    CK_TOKEN_INFO info{};
    if (!OpenTokenWithInfo(context, info)) {
        ShowPageMessage(this, LangKey::kNoToken, MessageBox::Icon::Error);
        return;
    }
    if (!AllFitPinLimits(info, {soPin.size(), userPin.size()})) {
        ShowPageMessage(this, PinLengthOutcome(info));
        return;
    }
    if (!IsDecimalDigits(soRetryLimit) || !IsDecimalDigits(userRetryLimit)) {
        ShowPageMessage(this, LangKey::kRetryLimitDigits, MessageBox::Icon::Information);
        return;
    }

    TokenStatus status = kStatusOk;
    {
        const BusyCursor busy;
        status = InitializeToken(context, label, soPin.view(), userPin.view(),
                                 static_cast<std::uint32_t>(info.ulTotalPrivateMemory),
                                 static_cast<std::uint32_t>(info.ulTotalPublicMemory),
                                 RetryLimitByte(soRetryLimit), RetryLimitByte(userRetryLimit));
    }
    if (status == kStatusOk) {
        ShowPageMessage(this, LangKey::kTokenInitialised, MessageBox::Icon::Information);
        m_tokenChanged = 1;
    } else {
        m_tokenChanged = 0;
    }
}
