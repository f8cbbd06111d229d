/*
 * Builds a dialog about one X.509 certificate and writes that certificate to a file on request.
 * The constructor copies the certificate, reads its fields once and hands them to three tab
 * builders, which fill the widgets the accessors give out. Validity and path are judged at one
 * shared moment, so the tabs agree. The Details rows carry their full text themselves, and
 * selecting one only copies it to the box below. Saving works from the copied certificate and runs
 * from file name through extension and overwrite question to encoding and writing. The entry
 * function at the end runs the dialog modally or hands it to a hook.
 */
#include "pages/certificate_viewer.h"

#include "admin/certificate_status.h"
#include "base/file_writer.h"
#include "pages/page_messages.h"
#include "pages/page_texts.h"
#include "res/resources.h"
#include "text/visible_text.h"
#include "widgets/file_dialog.h"
#include "widgets/message_box.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFormLayout>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <ctime>

namespace {

// The one place the hook lives: a static inside the function, built at first use and returned by
// reference, so that the setter at the end of the code can assign it and ShowCertificate can test
// it.
std::function<void(CertificateViewer&)>& ViewerHook() {
    static std::function<void(CertificateViewer&)> hook;
    return hook;
}

// Converts without escaping, so it is for status and result texts and OIDs; names and values read
// from the certificate go through Shown or ShownLines instead.
QString Qs(const std::u16string& text) {
    return QString::fromStdU16String(text);
}

// A text from the certificate: names can hold any character, and a control one is shown as an escape
// rather than laid out (see text/visible_text.h).
QString Shown(const std::u16string& text) {
    return QString::fromStdU16String(VisibleText(text));
}

// A detail of several lines keeps its line breaks; within a line the rule of Shown holds.
QString ShownLines(const std::u16string& text) {
    return QString::fromStdU16String(VisibleLines(text));
}

QLabel* PlainLabel(QWidget* parent, const QString& text = {}) {
    auto* label = new QLabel(text, parent);
    // Names come from the certificate: never read them as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The images of the status line, and the warning of a failed link (res/resources.h).
int StatusImageId(ValidityState state) {
    switch (state) {
    case ValidityState::kExpiring:
        return 1053;
    case ValidityState::kExpired:
        return 1054;
    case ValidityState::kNotYetValid:
        return 1055;
    case ValidityState::kValid:
        // The switch has no default, so a state added to the enum ends here too and gets the image
        // of a valid certificate until it has a case of its own.
        break;
    }
    return 1052;
}
constexpr int kWarningImage = 1051;
constexpr int kPrivateKeyImage = 112;
constexpr int kCertificateImage = 108;

// An image beside a text, as one row of the General tab.
QHBoxLayout* ImageRow(QLabel* image, int imageId, QLabel* text) {
    // The label's pixel ratio goes to the loader so that the image can be rendered for the density
    // of the screen.
    image->setPixmap(LoadBitmap(imageId, {}, image->devicePixelRatioF()));
    // A pixmap does not tell which image it was made from, so the label keeps the number as a
    // property.
    image->setProperty("imageId", imageId);
    image->setAlignment(Qt::AlignTop);
    // The row has no parent yet; the caller must add it to a layout, which then owns it.
    auto* row = new QHBoxLayout;
    row->addWidget(image);
    // The stretch gives the text all the spare width, so a long one wraps beside the image and not
    // below it.
    row->addWidget(text, 1);
    return row;
}

} // namespace

// The member copy is made before the body runs, because the General and path tabs read m_cert
// while they are built. The surroundings are used only during construction and not kept.
CertificateViewer::CertificateViewer(const X509& cert, QWidget* parent,
                                     const CertificateSurroundings& surroundings)
    : QDialog(parent), m_cert(X509_dup(&cert)) {
    setWindowTitle(PageText(LangKey::kCertificateLeaf));
    setModal(true);
    const CertificateFields fields = ReadCertificateFields(cert);
    // Settled once for both tabs: with two readings of the clock, a certificate expiring in
    // between could be in date on one tab and expired on the other.
    const std::time_t now = surroundings.now != 0 ? surroundings.now : std::time(nullptr);

    m_tabs = new QTabWidget(this);
    m_tabs->addTab(BuildGeneralTab(fields.general, surroundings, now), PageText(LangKey::kGeneralTab));
    m_tabs->addTab(BuildDetailsTab(fields.details), PageText(LangKey::kDetailsTab));
    m_tabs->addTab(BuildPathTab(surroundings, now), PageText(LangKey::kPathTab));

    auto* buttons = new QDialogButtonBox(this);
    // The reject role makes the box emit rejected, which the connection below turns into closing
    // the dialog.
    QPushButton* close = buttons->addButton(PageText(LangKey::kCloseButton), QDialogButtonBox::RejectRole);
    close->setDefault(true);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs);
    layout->addWidget(buttons);
    resize(520, 560);
}

CertificateViewer::~CertificateViewer() = default;

// Days and months have two digits and hours run to 23: time 0 on a machine set to UTC gives
// "01/01/1970 00:00:00".
QString CertificateViewer::LocalTimeText(std::time_t time) {
    return QDateTime::fromSecsSinceEpoch(time).toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

// The order of the patterns matters: WithFilterExtension takes the first, so a bare name saved as
// DER ends in ".cer".
QString CertificateViewer::DerFilter() {
    return PageText(LangKey::kDerFilter) + QStringLiteral(" (*.cer *.crt *.der)");
}

// OnSaveToFile recognises the PEM choice by comparing the dialog's answer with this text, so both
// must be the same string.
QString CertificateViewer::PemFilter() {
    return PageText(LangKey::kPemFilter) + QStringLiteral(" (*.pem)");
}

QWidget* CertificateViewer::BuildGeneralTab(const CertificateGeneral& general,
                                            const CertificateSurroundings& surroundings, std::time_t now) {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);

    QLabel* heading = PlainLabel(tab, PageText(LangKey::kCertificateInformation));
    // A copy of the heading's font, bold and 1.2 times as large (10 points become 12); the
    // captions of subject and issuer below use it as well.
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    heading->setFont(bold);
    layout->addWidget(heading);

    auto* rule = new QFrame(tab);
    rule->setFrameShape(QFrame::HLine);
    layout->addWidget(rule);

    layout->addWidget(PlainLabel(tab, PageText(LangKey::kPurposes)));
    QStringList purposes;
    // One line for each purpose. Control characters are escaped before the join, so a line break
    // inside a purpose cannot pass for a further entry.
    for (const std::u16string& purpose : general.purposes) {
        purposes << QStringLiteral("\u2022 ") + Shown(purpose);
    }
    m_purposes = PlainLabel(tab, purposes.join(u'\n'));
    m_purposes->setContentsMargins(16, 0, 0, 0);
    layout->addWidget(m_purposes);

    auto* rule2 = new QFrame(tab);
    rule2->setFrameShape(QFrame::HLine);
    layout->addWidget(rule2);

    auto* form = new QFormLayout;
    m_issuedTo = PlainLabel(tab, Shown(general.issuedTo));
    m_issuedBy = PlainLabel(tab, Shown(general.issuedBy));
    QLabel* issuedToLabel = PlainLabel(tab, PageText(LangKey::kIssuedTo));
    QLabel* issuedByLabel = PlainLabel(tab, PageText(LangKey::kIssuedBy));
    issuedToLabel->setFont(bold);
    issuedByLabel->setFont(bold);
    form->addRow(issuedToLabel, m_issuedTo);
    form->addRow(issuedByLabel, m_issuedBy);
    layout->addLayout(form);

    m_validity =
        PlainLabel(tab, PageText(LangKey::kValidFromTo) + u' ' + LocalTimeText(general.validFrom) + u' ' +
                            PageText(LangKey::kValidUntil) + u' ' + LocalTimeText(general.validTo));
    layout->addWidget(m_validity);

    // Whether it can be used: in date, and its private key at hand.
    const ValidityStatus status = CertificateValidity(*m_cert, now);
    m_statusImage = new QLabel(tab);
    // The status carries the date its text speaks of; it is formatted here so that it reads like
    // the dates in the validity line above.
    m_status = PlainLabel(tab, Qs(ValidityText(status, LocalTimeText(status.date).toStdU16String())));
    layout->addSpacing(6);
    layout->addLayout(ImageRow(m_statusImage, StatusImageId(status.state), m_status));
    if (surroundings.privateKeyHeld) {
        m_privateKeyLine = PlainLabel(tab, PageText(LangKey::kStatusPrivateKeyHeld));
        layout->addLayout(ImageRow(new QLabel(tab), kPrivateKeyImage, m_privateKeyLine));
    }
    // Takes up the spare height, which keeps the rows together at the top.
    layout->addStretch(1);
    return tab;
}

QWidget* CertificateViewer::BuildPathTab(const CertificateSurroundings& surroundings, std::time_t now) {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    const CertificationPath path =
        BuildCertificationPath(*m_cert, surroundings.tokenCertificates, surroundings.trust, now);
    // Made once, because the same text serves as the failed link's tooltip and as the answer below
    // the tree.
    const QString result = Qs(PathResultText(path.error));

    layout->addWidget(PlainLabel(tab, PageText(LangKey::kPathHeading)));
    m_pathTree = new QTreeWidget(tab);
    m_pathTree->setHeaderHidden(true);
    m_pathTree->setSelectionMode(QAbstractItemView::NoSelection);
    // Root first, as the issuers come down to the certificate.
    QTreeWidgetItem* parentItem = nullptr;
    // The links are stored from the certificate up to its issuers, so they are walked backwards,
    // each item becoming the parent of the next. Stored as leaf, intermediate, root, they give
    // root at the top, intermediate under it and leaf deepest.
    for (auto link = path.links.rbegin(); link != path.links.rend(); ++link) {
        auto* item =
            parentItem == nullptr ? new QTreeWidgetItem(m_pathTree) : new QTreeWidgetItem(parentItem);
        item->setText(0, Shown(link->name));
        item->setIcon(0, LoadIcon(link->failed ? kWarningImage : kCertificateImage));
        item->setToolTip(0, link->failed ? result : Shown(link->subject));
        parentItem = item;
    }
    m_pathTree->expandAll();
    layout->addWidget(m_pathTree, 1);

    layout->addWidget(PlainLabel(tab, PageText(LangKey::kPathResultHeading)));
    m_pathResult = PlainLabel(tab, result);
    m_pathResult->setFrameShape(QFrame::StyledPanel);
    m_pathResult->setContentsMargins(6, 6, 6, 6);
    layout->addWidget(m_pathResult);
    layout->addWidget(PlainLabel(tab, PageText(LangKey::kPathNoRevocation)));
    return tab;
}

QWidget* CertificateViewer::BuildDetailsTab(const std::vector<CertificateField>& fields) {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);

    m_fieldList = new QTreeWidget(tab);
    m_fieldList->setColumnCount(2);
    m_fieldList->setHeaderLabels({PageText(LangKey::kFieldColumn), PageText(LangKey::kValueColumn)});
    m_fieldList->setRootIsDecorated(false);
    m_fieldList->setUniformRowHeights(true);
    m_fieldList->setSelectionMode(QAbstractItemView::SingleSelection);
    for (const CertificateField& field : fields) {
        // A field without a text key of its own, such as an unfamiliar extension, is listed under
        // its OID.
        const QString name = field.labelKey ? PageText(*field.labelKey) : Qs(field.oid);
        const QString value = field.time ? LocalTimeText(*field.time) : Shown(field.value);
        auto* item = new QTreeWidgetItem(m_fieldList, {name, value});
        // The full text travels with the row, since the field list belongs to the constructor and
        // is gone when the user selects something. A time has no longer form, so its row shows the
        // same text in both places.
        item->setData(0, Qt::UserRole, field.time ? value : ShownLines(field.detail));
        item->setToolTip(0, Qs(field.oid));
    }
    // The names are short and known: the column fits the longest one, in any language (every row
    // measured, not only those in view).
    m_fieldList->header()->setResizeContentsPrecision(-1);
    m_fieldList->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    connect(m_fieldList, &QTreeWidget::itemSelectionChanged, this, &CertificateViewer::OnFieldSelected);
    // List and value box share the height three to two.
    layout->addWidget(m_fieldList, 3);

    m_fieldValue = new QPlainTextEdit(tab);
    m_fieldValue->setReadOnly(true);
    layout->addWidget(m_fieldValue, 2);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    m_saveButton = new QPushButton(PageText(LangKey::kSaveButton), tab);
    // Push buttons in a dialog are auto-default and would take Enter when focused; with this off,
    // Enter stays with the Close button.
    m_saveButton->setAutoDefault(false);
    connect(m_saveButton, &QPushButton::clicked, this, &CertificateViewer::OnSaveToFile);
    row->addWidget(m_saveButton);
    layout->addLayout(row);
    return tab;
}

// Also runs when the selection is cleared, and then empties the box so that no value stands there
// without its row.
void CertificateViewer::OnFieldSelected() {
    const QList<QTreeWidgetItem*> selected = m_fieldList->selectedItems();
    m_fieldValue->setPlainText(selected.isEmpty() ? QString()
                                                  : selected.front()->data(0, Qt::UserRole).toString());
}

// With the DER filter "card" becomes "card.cer", while "card.pem" and "my.card" stay as they are,
// because whatever follows the last dot counts as a suffix.
QString CertificateViewer::WithFilterExtension(const QString& fileName, const QString& filter) {
    const QFileInfo info(fileName);
    // A name without a suffix that already stands in the folder is the file the user picked.
    if (!info.suffix().isEmpty() || info.exists() || info.isSymLink()) {
        // exists() follows links and is false for one whose target is gone; the separate link test
        // keeps such a name unchanged too.
        return fileName;
    }
    // The first pattern of "Name (*.cer *.crt *.der)".
    static const QRegularExpression firstPattern(QStringLiteral("\\(\\*(\\.[^ )]+)"));
    // The match needs "(*" and then captures from the dot up to a space or ")", so "Name (*.cer
    // *.crt *.der)" yields ".cer". Brackets in the translated name do no harm unless a "*."
    // pattern follows them directly.
    const QRegularExpressionMatch match = firstPattern.match(filter);
    return match.hasMatch() ? fileName + match.captured(1) : fileName;
}

void CertificateViewer::OnSaveToFile() {
    // Kept in one variable for the dialog and for the comparison below, so the PEM choice is
    // recognised exactly.
    const QString pem = PemFilter();
    QString chosen;
    const QString typedName =
        FileDialog::GetSaveFileName(this, PageText(LangKey::kSaveCertificateCaption),
                                    DerFilter() + QStringLiteral(";;") + pem, {}, &chosen);
    // A dialog that reports no filter counts as the DER choice, which settles both the extension
    // and the encoding.
    if (chosen.isEmpty()) {
        chosen = DerFilter(); // the first of the list
    }
    // An empty name means that the user cancelled, which ends the save without a message.
    if (typedName.isEmpty() || !m_cert) {
        return;
    }
    const QString fileName = WithFilterExtension(typedName, chosen);
    // The dialog asked about the name it was given; one the extension made is asked about here.
    const QFileInfo target(fileName);
    // If "card" was typed and "card.cer" exists, the question comes here; if "card.cer" was typed,
    // the names are equal and it is not asked twice. Any answer but Yes leaves the file alone.
    if (fileName != typedName && (target.exists() || target.isSymLink()) &&
        MessageBox::Show(this, PageText(LangKey::kOverwriteQuestion).arg(QDir::toNativeSeparators(fileName)),
                         PageText(LangKey::kMessageCaption), MessageBox::Icon::Question,
                         MessageBox::Buttons::YesNo) != MessageBox::Answer::Yes) {
        return;
    }
    QByteArray bytes;
    // The chosen filter decides the encoding, not the extension: "card.pem" typed under the DER
    // filter still gets DER bytes.
    if (chosen == pem) {
        const std::string text = CertificatePem(*m_cert);
        bytes = QByteArray(text.data(), static_cast<qsizetype>(text.size()));
    } else {
        const std::vector<std::uint8_t> der = CertificateDer(*m_cert);
        // The length is passed explicitly because DER may hold zero bytes. QByteArray copies the
        // data, so the vector may go at the end of the block.
        bytes = QByteArray(reinterpret_cast<const char*>(der.data()), static_cast<qsizetype>(der.size()));
    }
    // Written aside and renamed, so a failed write leaves no half file in place of an old one; a link,
    // a device or a FIFO at the chosen name is refused, never replaced or written through.
    const bool written =
        !bytes.isEmpty() &&
        WriteFileReplacing(QFile::encodeName(fileName).toStdString(),
                           std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))
            .ok();
    // An encoding that came out empty lands here as well, and the file system has then not been
    // touched. Success is silent.
    if (!written) {
        ShowPageMessage(this, PageText(LangKey::kCertificateNotWritten), MessageBox::Icon::Error);
    }
}

// The viewer lives on the stack and is gone when this returns, so a hook must not keep the
// reference it receives.
void ShowCertificate(QWidget* owner, const X509* cert, const CertificateSurroundings& surroundings) {
    if (cert == nullptr) {
        ShowPageMessage(owner, PageText(LangKey::kCertificateUnreadable), MessageBox::Icon::Error);
        return;
    }
    CertificateViewer viewer(*cert, owner, surroundings);
    if (ViewerHook()) {
        ViewerHook()(viewer);
        return;
    }
    // Blocks in a nested event loop until the dialog is closed; the certificates in the
    // surroundings need to last only until the constructor above has finished.
    viewer.exec();
}

// Replaces whatever hook was set before. An empty function tests false in ShowCertificate, which
// is how the modal run comes back.
void SetCertificateViewerHookForTests(std::function<void(CertificateViewer&)> hook) {
    ViewerHook() = std::move(hook);
}
