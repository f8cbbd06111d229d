#include "pages/key_request_dialog.h"

#include "base/utf.h"
#include "pages/modal_hook.h"
#include "pages/page_messages.h"
#include "pages/page_texts.h"
#include "widgets/file_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The subject's rows in the order shown, each with the key of its label.
constexpr struct {
    SubjectField field;
    LangKey labelKey;
} kSubjectRows[] = {
    {SubjectField::CommonName, LangKey::kCommonNameLabel},
    {SubjectField::Organization, LangKey::kOrganizationLabel},
    {SubjectField::OrganizationalUnit, LangKey::kOrganizationalUnitLabel},
    {SubjectField::Locality, LangKey::kLocalityLabel},
    {SubjectField::State, LangKey::kStateLabel},
    {SubjectField::Country, LangKey::kCountryLabel},
    {SubjectField::Email, LangKey::kEmailLabel},
};

constexpr unsigned kKeySizes[] = {2048, 3072, 4096};

// Vietnamese CAs' identity numbers stand in the subject's UID as "MST:…", "CMND:…" or "CCCD:…".
constexpr struct {
    SubjectIdKind kind;
    LangKey key;
} kIdKinds[] = {
    {SubjectIdKind::None, LangKey::kIdNone},
    {SubjectIdKind::TaxCode, LangKey::kIdTaxCode},
    {SubjectIdKind::PersonalId, LangKey::kIdPersonalId},
    {SubjectIdKind::CitizenId, LangKey::kIdCitizenId},
};

std::size_t Slot(SubjectField field) {
    return static_cast<std::size_t>(field) - 1;
}

std::string Utf8(const QLineEdit* edit) {
    return edit->text().toStdString();
}

// A label names its field without the colon a form may add.
QString FieldName(const QLabel* label) {
    QString name = label->text();
    while (name.endsWith(u':')) {
        name.chop(1);
    }
    return name;
}

std::function<void(CKeyRequestDialog&)>& ModalHook() {
    static std::function<void(CKeyRequestDialog&)> hook;
    return hook;
}

} // namespace

CKeyRequestDialog::CKeyRequestDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(PageText(LangKey::kKeyRequestTitle));
    setModal(true);

    auto* form = new QFormLayout;
    const auto addRow = [&](LangKey labelKey, QWidget* control) {
        auto* label = new QLabel(PageText(labelKey), this);
        label->setBuddy(control);
        form->addRow(label, control);
        return label;
    };
    for (const auto& row : kSubjectRows) {
        m_subject[Slot(row.field)] = new QLineEdit(this);
        m_subjectLabel[Slot(row.field)] = addRow(row.labelKey, m_subject[Slot(row.field)]);
    }
    m_subject[Slot(SubjectField::Country)]->setText(QString::fromStdString(RequestSubject{}.country));

    m_idKind = new QComboBox(this);
    for (const auto& kind : kIdKinds) {
        m_idKind->addItem(PageText(kind.key), static_cast<int>(kind.kind));
    }
    addRow(LangKey::kIdDocumentLabel, m_idKind);
    QLineEdit*& idNumber = m_subject[Slot(SubjectField::Id)];
    idNumber = new QLineEdit(this);
    idNumber->setEnabled(false);
    m_subjectLabel[Slot(SubjectField::Id)] = addRow(LangKey::kIdNumberLabel, idNumber);
    connect(m_idKind, &QComboBox::currentIndexChanged, this,
            [this](int index) { SubjectEdit(SubjectField::Id)->setEnabled(index > 0); });

    m_groupKeyPair = new QCheckBox(this);
    m_groupKeyPair->hide();
    form->addRow(m_groupKeyPair);
    connect(m_groupKeyPair, &QCheckBox::toggled, this, [this](bool existing) {
        m_keySize->setEnabled(!existing);
        m_usage->setEnabled(!existing);
    });

    m_keySize = new QComboBox(this);
    for (unsigned bits : kKeySizes) {
        m_keySize->addItem(QString::number(bits), bits);
    }
    addRow(LangKey::kKeySizeLabel, m_keySize);

    m_usage = new QComboBox(this);
    m_usage->addItem(PageText(LangKey::kUsageSignature), static_cast<int>(KeyUsageChoice::Signature));
    m_usage->addItem(PageText(LangKey::kUsageSignatureAndExchange),
                     static_cast<int>(KeyUsageChoice::SignatureAndExchange));
    addRow(LangKey::kKeyUsageLabel, m_usage);

    m_format = new QComboBox(this);
    m_format->addItem(PageText(LangKey::kFormatPem), static_cast<int>(RequestFormat::Pem));
    m_format->addItem(PageText(LangKey::kFormatDer), static_cast<int>(RequestFormat::Der));
    addRow(LangKey::kRequestFormatLabel, m_format);
    // A file named after one format follows a change to the other.
    connect(m_format, &QComboBox::currentIndexChanged, this, [this] {
        const bool der = static_cast<RequestFormat>(m_format->currentData().toInt()) == RequestFormat::Der;
        const QString from = der ? QStringLiteral(".csr") : QStringLiteral(".der");
        QString path = m_path->text();
        if (path.endsWith(from, Qt::CaseInsensitive)) {
            path.chop(from.size());
            m_path->setText(path + (der ? QStringLiteral(".der") : QStringLiteral(".csr")));
        }
    });

    auto* pathRow = new QHBoxLayout;
    m_path = new QLineEdit(this);
    m_browse = new QPushButton(PageText(LangKey::kChooseFileButton), this);
    m_browse->setAutoDefault(false);
    pathRow->addWidget(m_path, 1);
    pathRow->addWidget(m_browse);
    m_pathLabel = new QLabel(PageText(LangKey::kRequestFileLabel), this);
    m_pathLabel->setBuddy(m_path);
    form->addRow(m_pathLabel, pathRow);
    connect(m_browse, &QPushButton::clicked, this, &CKeyRequestDialog::OnBrowse);

    auto* buttons = new QDialogButtonBox(this);
    m_ok = buttons->addButton(PageText(LangKey::kGenerateButton), QDialogButtonBox::AcceptRole);
    m_cancel = buttons->addButton(PageText(LangKey::kDialogCancel), QDialogButtonBox::RejectRole);
    m_ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &CKeyRequestDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CKeyRequestDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    m_subject[Slot(SubjectField::CommonName)]->setFocus();
    resize(sizeHint().expandedTo(QSize(460, 0)));
}

int CKeyRequestDialog::DoModal() {
    return RunModal(*this, ModalHook());
}

void CKeyRequestDialog::OfferGroupKeyPair(const QString& groupName, const std::u16string& container) {
    m_groupContainer = container;
    m_groupKeyPair->setText(PageText(LangKey::kUseGroupKeyPair).arg(groupName));
    m_groupKeyPair->setChecked(false);
    m_groupKeyPair->show();
}

QLineEdit* CKeyRequestDialog::SubjectEdit(SubjectField field) const {
    return field == SubjectField::None ? nullptr : m_subject[Slot(field)];
}

QLabel* CKeyRequestDialog::SubjectLabel(SubjectField field) const {
    return field == SubjectField::None ? nullptr : m_subjectLabel[Slot(field)];
}

KeyRequest CKeyRequestDialog::Request() const {
    KeyRequest request;
    RequestSubject& subject = request.subject;
    subject.commonName = Utf8(SubjectEdit(SubjectField::CommonName));
    subject.organization = Utf8(SubjectEdit(SubjectField::Organization));
    subject.organizationalUnit = Utf8(SubjectEdit(SubjectField::OrganizationalUnit));
    subject.locality = Utf8(SubjectEdit(SubjectField::Locality));
    subject.state = Utf8(SubjectEdit(SubjectField::State));
    subject.country = Utf8(SubjectEdit(SubjectField::Country));
    subject.email = Utf8(SubjectEdit(SubjectField::Email));
    subject.idKind = static_cast<SubjectIdKind>(m_idKind->currentData().toInt());
    // A number typed before the kind went back to none stays in its field, but not in the request.
    if (subject.idKind != SubjectIdKind::None) {
        subject.idValue = Utf8(SubjectEdit(SubjectField::Id));
    }
    request.bits = m_keySize->currentData().toUInt();
    request.usage = static_cast<KeyUsageChoice>(m_usage->currentData().toInt());
    request.format = static_cast<RequestFormat>(m_format->currentData().toInt());
    request.path = QFile::encodeName(m_path->text()).toStdString();
    if (!m_groupContainer.empty() && m_groupKeyPair->isChecked()) {
        request.container = Utf16ToUtf8(m_groupContainer);
    }
    return request;
}

QString CKeyRequestDialog::PemFilter() {
    return PageText(LangKey::kPemRequestFilter) + QStringLiteral(" (*.csr)");
}

QString CKeyRequestDialog::DerFilter() {
    return PageText(LangKey::kDerRequestFilter) + QStringLiteral(" (*.der)");
}

QWidget* CKeyRequestDialog::RefusedControl(QString& fieldName) const {
    const SubjectField refused = CheckRequestSubject(Request().subject);
    if (refused != SubjectField::None) {
        fieldName = FieldName(SubjectLabel(refused));
        return SubjectEdit(refused);
    }
    if (m_path->text().isEmpty()) {
        fieldName = FieldName(m_pathLabel);
        return m_path;
    }
    return nullptr;
}

void CKeyRequestDialog::accept() {
    QString fieldName;
    if (QWidget* refused = RefusedControl(fieldName)) {
        const QString text = refused == m_path ? PageText(LangKey::kChooseRequestFile)
                                               : PageText(LangKey::kFieldInvalid).arg(fieldName);
        ShowPageMessage(this, text, MessageBox::Icon::Warning);
        refused->setFocus();
        return;
    }
    // The save dialog asked already about the very name it returned; a name typed in, or one whose
    // extension we added or changed, has not been asked about.
    const QString path = m_path->text();
    if (path != m_confirmedPath && QFileInfo::exists(path) &&
        MessageBox::Show(this, PageText(LangKey::kOverwriteQuestion).arg(path),
                         PageText(LangKey::kMessageCaption), MessageBox::Icon::Question,
                         MessageBox::Buttons::YesNo) != MessageBox::Answer::Yes) {
        m_path->setFocus();
        return;
    }
    QDialog::accept();
}

void CKeyRequestDialog::OnBrowse() {
    const bool der = static_cast<RequestFormat>(m_format->currentData().toInt()) == RequestFormat::Der;
    const QString pem = PemFilter();
    const QString derFilter = DerFilter();
    QString chosen;
    QString name = FileDialog::GetSaveFileName(this, PageText(LangKey::kSaveRequestCaption),
                                               der ? derFilter + QStringLiteral(";;") + pem
                                                   : pem + QStringLiteral(";;") + derFilter,
                                               m_path->text(), &chosen);
    if (name.isEmpty()) {
        return;
    }
    const bool chosenDer = chosen.isEmpty() ? der : chosen == derFilter;
    m_format->setCurrentIndex(
        m_format->findData(static_cast<int>(chosenDer ? RequestFormat::Der : RequestFormat::Pem)));
    m_confirmedPath = name;
    if (QFileInfo(name).suffix().isEmpty()) {
        name += chosenDer ? QStringLiteral(".der") : QStringLiteral(".csr");
    }
    m_path->setText(name);
}

void CKeyRequestDialog::SetModalHookForTests(std::function<void(CKeyRequestDialog&)> hook) {
    ModalHook() = std::move(hook);
}
