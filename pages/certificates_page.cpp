#include "pages/certificates_page.h"

#include "admin/certificate_status.h"
#include "admin/container_check.h"
#include "admin/containers.h"
#include "csp/certificate_request.h"
#include "csp/install_certificate.h"
#include "csp/key_request_text.h"
#include "csp/pfx_import.h"
#include "pages/certificate_viewer.h"
#include "pages/key_request_dialog.h"
#include "pages/page_messages.h"
#include "pages/page_texts.h"
#include "pages/token_reads.h"
#include "res/resources.h"
#include "text/visible_text.h"
#include "token/certificates.h"
#include "token/operations.h"
#include "widgets/busy_cursor.h"
#include "widgets/color_edit.h"
#include "widgets/dir_tree_ctrl.h"
#include "widgets/file_dialog.h"
#include "widgets/layout_adapter.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFile>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QTreeWidgetItem>
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <thread>

SecureText g_loginPin;
std::u16string g_selectedContainer;

namespace {

constexpr int kTemplateId = 126;

// Images of the tree, in image-list order: group, container, certificate, private key, public key, and
// the group that is not whole.
constexpr int kTreeBitmaps[] = {174, 113, 108, 112, 111, 1051};
constexpr int kGroupImage = 0;
constexpr int kContainerImage = 1;
constexpr int kCertificateImage = 2;
constexpr int kPrivateKeyImage = 3;
constexpr int kPublicKeyImage = 4;
constexpr int kBrokenGroupImage = 5;

// The file dialogs' filters: the name in the user's language, then the patterns. The key file filter
// takes both extensions its name promises.
QString CertificateFilter() {
    return PageText(LangKey::kCertificateFileFilter) + QStringLiteral(" (*.cer*)");
}
QString KeyFileFilter() {
    return PageText(LangKey::kKeyFileFilter) + QStringLiteral(" (*.pfx* *.p12*)");
}

// OnView needs a container text at least this long; shorter ones (empty above all) mean that no
// certificate leaf was clicked.
constexpr std::size_t kMinViewContainer = 5;

QString ToQString(const std::u16string& text) {
    return QString::fromStdU16String(text);
}

std::u16string ToU16(const QString& text) {
    return text.toStdU16String();
}

// A group or container item shows its name with control characters as visible escapes, and keeps the
// name itself here, for the commands that act on the container.
constexpr int kNameRole = Qt::UserRole;
// A group item: true when its container holds a private key and no certificate, so a request can be
// made for its key pair.
constexpr int kKeysOnlyRole = Qt::UserRole + 1;

// The text of an item, a group's or container's name as the token holds it; a missing item (the parent
// of a top-level item) has the empty text.
QString TextOf(const QTreeWidgetItem* item) {
    if (item == nullptr) {
        return {};
    }
    const QVariant name = item->data(0, kNameRole);
    return name.isValid() ? name.toString() : item->text(0);
}

std::filesystem::path LocalPath(const QString& fileName) {
    return std::filesystem::path(QFile::encodeName(fileName).toStdString());
}

// The tree's images, rendered once: each icon is drawn at several sizes, which would cost more than the
// whole read of the token if it were done at every rebuild.
const std::vector<QIcon>& TreeImages() {
    static const std::vector<QIcon> images = [] {
        std::vector<QIcon> loaded;
        for (int id : kTreeBitmaps) {
            loaded.push_back(LoadIcon(id));
        }
        return loaded;
    }();
    return images;
}

CCertificates::MenuHook& ContextMenuHook() {
    static CCertificates::MenuHook hook;
    return hook;
}

bool IsMenuKey(const QKeyEvent* event) {
    return (event->key() == Qt::Key_Menu && event->modifiers() == Qt::NoModifier) ||
           (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier);
}

std::function<void()>& WorkerHook() {
    static std::function<void()> hook;
    return hook;
}

// The busy indicator of a worker's job: no cancel button, and neither Escape nor the window's close
// button ends it, since the token work cannot be stopped halfway.
class BusyIndicator : public QProgressDialog {
public:
    BusyIndicator(const QString& title, const QString& text, QWidget* parent) : QProgressDialog(parent) {
        setWindowTitle(title);
        setLabelText(text);
        setCancelButton(nullptr);
        setRange(0, 0);
        setMinimumDuration(0);
        setAutoClose(false);
        setAutoReset(false);
        setWindowModality(Qt::ApplicationModal);
    }
    void reject() override {}

protected:
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

} // namespace

// A worker's job. What `work` reads and writes the page hands over whole before the thread starts and
// `done` reads back only after it has ended; the worker opens, uses and closes sessions of its own.
struct CCertificates::WorkerJob {
    std::function<void()> done;
    std::thread worker;
};

CCPasswordPFX* CCertificates::PfxPasswordDialog() {
    if (m_pfxDialog == nullptr) {
        m_pfxDialog = new CCPasswordPFX(this);
    }
    return m_pfxDialog;
}

CCertificates::CCertificates(QWidget* parent) : CTokenPage(kTemplateId, parent) {
    m_title = Bind<QLabel>(127);
    m_pinLabel = Bind<QLabel>(129);
    m_tree = Bind<CDirTreeCtrl>(134);
    m_frame = Bind<QGroupBox>(1048);
    m_pin = Bind<CColorEdit>(130);
    m_accept = Bind<QPushButton>(123);
    m_clear = Bind<QPushButton>(124);
    m_view = Bind<QPushButton>(131);
    m_exit = Bind<QPushButton>(133);

    connect(m_accept, &QPushButton::clicked, this, &CCertificates::OnAccept);
    connect(m_clear, &QPushButton::clicked, this, &CCertificates::OnClearPin);
    connect(m_view, &QPushButton::clicked, this, &CCertificates::OnView);
    connect(m_exit, &QPushButton::clicked, this, &CCertificates::OnExit);
    // The selection, not the current item: giving the tree the focus makes an item current without
    // selecting it, and that must not choose a container for the delete command.
    connect(m_tree, &QTreeWidget::itemSelectionChanged, this, [this] { OnTreeSelChanged(SelectedItem()); });
    // Clicks are seen on the viewport so that every click counts, on an item or not, as the tree's
    // own click notification does; the press has already moved the selection by then.
    m_tree->viewport()->installEventFilter(this);
    m_tree->installEventFilter(this);
    // The window's activation reaches the page as an event (see event()); the application's coming back
    // to the front is told here, for platforms that tell only that.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            FollowToken();
        }
    });

    m_fonts = MakePageFonts(this);
    m_title->setFont(m_fonts.title);
    m_title->setText(PageText(LangKey::kLoginTitle));
    m_title->hide();
    m_frame->setTitle(PageText(LangKey::kLoginTitle));
    m_frame->setFont(m_fonts.title);

    m_pinLabel->setFont(m_fonts.body);
    m_pinLabel->setText(PageText(LangKey::kPin));
    m_pin->setFont(m_fonts.body);
    m_tree->setFont(m_fonts.body);
    m_pin->SetStaticEdge(true);
    ConnectFocusColouring(m_pin);

    m_accept->setText(PageText(LangKey::kLoginButton));
    m_view->setText(PageText(LangKey::kViewButton));
    m_exit->setText(PageText(LangKey::kLogoutButton));
    m_clear->setText(PageText(LangKey::kCancelButton));

    m_loggedIn = 0;
    ApplyDialogLayout(this, kTemplateId);
}

CCertificates::~CCertificates() {
    FinishWork();
    if (m_loggedIn != 0) {
        BindToken(std::nullopt);
    }
}

void CCertificates::OnOK() {
    if (!m_pin->isHidden()) {
        OnAccept();
    }
}

void CCertificates::OnAccept() {
    SecureText pin = TakeText(m_pin);
    // The token takes 8-bit text only; a PIN it cannot receive is refused before any token call.
    if (!pin.IsLatin1()) {
        ShowPageMessage(this, LangKey::kPinCharacters, MessageBox::Icon::Warning);
        return;
    }
    // A login chooses its token afresh: whatever an earlier one was bound to no longer counts.
    BindToken(std::nullopt);
    CK_TOKEN_INFO info{};
    if (!OpenTokenWithInfo(m_context, info)) {
        ShowPageMessage(this, LangKey::kNoToken, MessageBox::Icon::Error);
        return;
    }
    if (!FitsPinLimits(info, pin.size())) {
        ShowPageMessage(this, PinLengthOutcome(info));
        return;
    }
    bool loggedIn = false;
    {
        const BusyCursor busy;
        loggedIn = LoginUser(m_context, pin.view()) == kStatusOk;
    }
    if (loggedIn) {
        // Every command from now on, on any thread, works on this token only.
        BindToken(TokenIdentity{m_context.firstSlot(), TokenSerial(info)});
        g_loginPin = std::move(pin);
        EmptyField(m_pin);
        ShowLoggedInView();
        return;
    }
    // Counters that cannot be read leave everything as it is: no message, the PIN still in the field.
    if (TellTriesLeft(this, m_context, PinRole::kUser)) {
        EmptyField(m_pin);
    }
}

void CCertificates::OnClearPin() {
    EmptyField(m_pin);
}

void CCertificates::ResetToLoginView() {
    ShowLoginView();
}

void CCertificates::OnExit() {
    m_tree->clear();
    ClearSelection();
    if (m_context.session != 0) {
        Logout(m_context);
    }
    m_loggedIn = 0;
    BindToken(std::nullopt);
    ShowLoginView();
}

bool CCertificates::LoginHolds(bool tell) {
    if (m_loggedIn == 0) {
        return false;
    }
    if (BoundToken() && CheckBoundToken(m_context) == kSessionOpen) {
        return true;
    }
    // Another token in the slot, the same one plugged in again (its sessions and login gone with the
    // first plugging), or the token's removal already heard: the login no longer stands for the token
    // present, so nothing is written and the user logs in again.
    OnExit();
    if (tell) {
        ShowPageMessage(this, LangKey::kTokenChanged, MessageBox::Icon::Error);
    }
    return false;
}

void CCertificates::RebuildAfterWork() {
    // The work's outcome follows, and tells what happened on the token: a login that no longer holds
    // only takes the page back to its login view, without a message of its own.
    if (LoginHolds(false)) {
        BuildCertificateTree();
    }
}

void CCertificates::ShowLoginView() {
    m_frame->setTitle(PageText(LangKey::kLoginTitle));
    m_title->setText(PageText(LangKey::kLoginTitle));
    for (QWidget* control :
         {static_cast<QWidget*>(m_view), static_cast<QWidget*>(m_exit), static_cast<QWidget*>(m_tree)}) {
        control->setEnabled(false);
        control->hide();
    }
    for (QWidget* control : {static_cast<QWidget*>(m_pin), static_cast<QWidget*>(m_accept),
                             static_cast<QWidget*>(m_clear), static_cast<QWidget*>(m_pinLabel)}) {
        control->setEnabled(true);
        control->show();
    }
}

void CCertificates::ShowLoggedInView() {
    m_frame->setTitle(PageText(LangKey::kCertificateListTitle));
    m_title->setText(PageText(LangKey::kCertificateListTitle));
    for (QWidget* control :
         {static_cast<QWidget*>(m_view), static_cast<QWidget*>(m_exit), static_cast<QWidget*>(m_tree)}) {
        control->setEnabled(true);
        control->show();
    }
    for (QWidget* control : {static_cast<QWidget*>(m_pin), static_cast<QWidget*>(m_accept),
                             static_cast<QWidget*>(m_clear), static_cast<QWidget*>(m_pinLabel)}) {
        control->setEnabled(false);
        control->hide();
    }
    // Shown, but usable only while a certificate leaf is selected.
    m_view->setEnabled(false);
    // The PIN field had the focus; Enter must not reach a button that took it over.
    if (isVisible()) {
        m_tree->setFocus();
    }
    m_loggedIn = 1;
    BuildCertificateTree();
}

void CCertificates::BuildCertificateTree() {
    m_tree->clear();
    ClearSelection();
    m_rootItem = nullptr;
    m_containerItem = nullptr;
    std::vector<ContainerGroup> groups;
    std::vector<ContainerFinding> findings;
    {
        const BusyCursor busy; // every object of the token is read
        // Taken before the listing: an object that arrives in between makes the next comparison differ,
        // never hides itself.
        m_shownObjects = ReadObjectHandles(m_context);
        groups = ReadContainerGroups(m_context);
        // The rule ixa-admin check applies; a token that cannot be read whole just shows no marks.
        m_containerObjects = ReadContainerObjects(m_context).value_or(std::vector<ContainerObject>{});
        findings = CheckContainerObjects(m_containerObjects);
    }
    const std::time_t now = std::time(nullptr);
    m_tree->SetImageList(TreeImages());

    QFont bold = m_tree->font();
    bold.setBold(true);
    const struct {
        QString text;
        int image;
    } leaves[] = {
        {PageText(LangKey::kCertificateLeaf), kCertificateImage},
        {PageText(LangKey::kPrivateKeyLeaf), kPrivateKeyImage},
        {PageText(LangKey::kPublicKeyLeaf), kPublicKeyImage},
    };
    for (const ContainerGroup& group : groups) {
        const std::vector<ContainerFault> faults = FaultsOfContainer(findings, group.container);
        QStringList wrong;
        for (const ContainerFault fault : faults) {
            wrong << PageText(ContainerFaultKey(fault));
        }
        // An expired certificate is marked as a group that is not whole is, and its tooltip says since
        // when, after what else is wrong.
        if (group.certificate != nullptr) {
            const ValidityStatus status = CertificateValidity(*group.certificate, now);
            if (status.state == ValidityState::kExpired) {
                wrong << ToQString(
                    ValidityText(status, ToU16(CertificateViewer::LocalTimeText(status.date))));
            }
        }
        m_rootItem = m_tree->InsertItem(ToQString(VisibleText(group.name)),
                                        wrong.isEmpty() ? kGroupImage : kBrokenGroupImage);
        m_rootItem->setData(0, kNameRole, ToQString(group.name));
        m_rootItem->setData(0, kKeysOnlyRole,
                            !group.hasCertificate && group.Count(ObjectKind::kPrivateKey) > 0);
        m_rootItem->setToolTip(0, wrong.join(QLatin1Char('\n')));
        if (group.hasCertificate) {
            m_rootItem->setFont(0, bold);
        }
        m_containerItem =
            m_tree->InsertItem(ToQString(VisibleText(group.container)), kContainerImage, m_rootItem);
        m_containerItem->setData(0, kNameRole, ToQString(group.container));
        for (const ObjectKind leaf : group.leaves) {
            const auto& shown = leaves[static_cast<int>(leaf)];
            m_tree->InsertItem(shown.text, shown.image, m_containerItem);
        }
    }
}

std::u16string CCertificates::ContainerOf(const QTreeWidgetItem* item, int& kind) const {
    const QString text = TextOf(item);
    if (text == PageText(LangKey::kCertificateLeaf)) {
        kind = kCertificateLeaf;
    } else if (text == PageText(LangKey::kPrivateKeyLeaf)) {
        kind = kPrivateKeyLeaf;
    } else if (text == PageText(LangKey::kPublicKeyLeaf)) {
        kind = kPublicKeyLeaf;
    } else {
        // A group or container item: the container item under its group names the container.
        kind = kGroupOrContainer;
        const QTreeWidgetItem* top = item;
        while (top != nullptr && top->parent() != nullptr) {
            top = top->parent();
        }
        return ToU16(top != nullptr && top->childCount() > 0 ? TextOf(top->child(0)) : QString());
    }
    return ToU16(TextOf(item->parent()));
}

void CCertificates::ClearSelection() {
    g_selectedContainer.clear();
    m_selectedKind = kGroupOrContainer;
    m_viewContainer.clear();
    m_view->setEnabled(false);
}

void CCertificates::OnTreeSelChanged(QTreeWidgetItem* selected) {
    // Only emptying the tree leaves no selection, and whoever empties it clears the selection's values.
    if (selected == nullptr) {
        return;
    }
    int kind = kGroupOrContainer;
    g_selectedContainer = ContainerOf(selected, kind);
    m_selectedKind = kind;
    m_view->setEnabled(kind == kCertificateLeaf);
}

QTreeWidgetItem* CCertificates::SelectedItem() const {
    const QList<QTreeWidgetItem*> selected = m_tree->selectedItems();
    return selected.isEmpty() ? nullptr : selected.front();
}

void CCertificates::OnTreeClick() {
    const QTreeWidgetItem* selected = SelectedItem();
    m_viewContainer = ToU16(TextOf(selected == nullptr ? nullptr : selected->parent()));
    if (selected != nullptr) {
        int ignored = 0;
        g_selectedContainer = ContainerOf(selected, ignored);
    }
    if (TextOf(selected) == PageText(LangKey::kCertificateLeaf)) {
        m_view->setEnabled(true);
    } else {
        m_viewContainer.clear();
        m_view->setEnabled(false);
    }
}

void CCertificates::OnTreeDblClk() {
    const QTreeWidgetItem* selected = SelectedItem();
    m_viewContainer = ToU16(TextOf(selected == nullptr ? nullptr : selected->parent()));
    if (TextOf(selected) == PageText(LangKey::kCertificateLeaf)) {
        OnView();
    }
}

void CCertificates::OnView() {
    if (!LoginHolds()) {
        return;
    }
    if (m_viewContainer.size() < kMinViewContainer) {
        ShowPageMessage(this, LangKey::kNothingSelected, MessageBox::Icon::Information);
        return;
    }
    const CertificateTable& table = TheCertificateTable();
    CertificateSurroundings surroundings;
    for (const ListedCertificate& cert : table.contexts) {
        surroundings.tokenCertificates.push_back(cert.get());
    }
    for (std::size_t j = 0; j < kCertificateTableSlots; ++j) {
        if (table.certContainers[j] == m_viewContainer) {
            const X509* cert = table.contexts[j].get();
            surroundings.privateKeyHeld =
                cert != nullptr && HoldsPrivateKey(m_containerObjects, m_viewContainer, *cert);
            ShowCertificate(this, cert, surroundings);
        }
    }
}

bool CCertificates::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_tree->viewport()) {
        if (event->type() == QEvent::MouseButtonPress &&
            static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) {
            // The view would start a drag or move the selection on any button; a right click selects
            // when its context menu event comes (contextMenuEvent), the other buttons never.
            return true;
        } else if (event->type() == QEvent::MouseButtonRelease &&
                   static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            OnTreeClick();
        } else if (event->type() == QEvent::MouseButtonDblClick &&
                   static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            OnTreeDblClk();
        }
    } else if (watched == m_tree && event->type() == QEvent::KeyPress &&
               IsMenuKey(static_cast<QKeyEvent*>(event))) {
        keyPressEvent(static_cast<QKeyEvent*>(event));
        return true;
    }
    return CTokenPage::eventFilter(watched, event);
}

void CCertificates::keyPressEvent(QKeyEvent* event) {
    if (!IsMenuKey(event)) {
        CTokenPage::keyPressEvent(event);
        return;
    }
    // The keyboard's menu opens at the selected item, where the commands act; with no item selected
    // (or the tree out of reach) there is nothing to open it at.
    event->accept();
    QTreeWidgetItem* current = SelectedItem();
    if (m_loggedIn == 0 || current == nullptr || !m_tree->isVisible()) {
        return;
    }
    m_tree->scrollToItem(current);
    const QRect item = m_tree->visualItemRect(current);
    RunContextMenu(m_tree->viewport()->mapToGlobal(QPoint(item.left() + item.height(), item.center().y())));
}

void CCertificates::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    // Keyboard requests are served at the selected item by keyPressEvent; a mouse request only for a
    // point inside the tree, shown or not.
    if (event->reason() == QContextMenuEvent::Keyboard || m_loggedIn == 0) {
        return;
    }
    const QRect treeOnScreen(m_tree->mapToGlobal(QPoint(0, 0)), m_tree->size());
    if (treeOnScreen.contains(event->globalPos())) {
        SelectItemAt(event->globalPos());
        RunContextMenu(event->globalPos());
    }
}

void CCertificates::SelectItemAt(const QPoint& globalPos) {
    QTreeWidgetItem* item = m_tree->itemAt(m_tree->viewport()->mapFromGlobal(globalPos));
    if (item == nullptr) {
        return;
    }
    m_tree->setCurrentItem(item);
    OnTreeClick();
}

void CCertificates::RunContextMenu(const QPoint& at) {
    const QScopedValueRollback<bool> inCommand(m_inCommand, true);
    QMenu menu(this);
    const struct {
        int command;
        LangKey key;
    } items[] = {{kInstallCommand, LangKey::kInstallCertificateCommand},
                 {kImportPfxCommand, LangKey::kImportPfxCommand},
                 {kDeleteCommand, LangKey::kDeleteCommand},
                 {kKeyRequestCommand, LangKey::kKeyRequestCommand}};
    for (const auto& item : items) {
        menu.addAction(PageText(item.key))->setData(item.command);
    }
    QAction* chosen = ContextMenuHook() ? ContextMenuHook()(menu, at) : menu.exec(at);
    if (chosen == nullptr) {
        return;
    }
    switch (chosen->data().toInt()) {
    case kInstallCommand:
        OnInstallCertificate();
        break;
    case kImportPfxCommand:
        OnImportPfx();
        break;
    case kDeleteCommand:
        OnDeleteObject();
        break;
    case kKeyRequestCommand:
        OnGenerateKeyRequest();
        break;
    default:
        break;
    }
}

void CCertificates::SetContextMenuHookForTests(MenuHook hook) {
    ContextMenuHook() = std::move(hook);
}

void CCertificates::SetWorkerHookForTests(std::function<void()> hook) {
    WorkerHook() = std::move(hook);
}

void CCertificates::OnInstallCertificate() {
    if (m_job) {
        return;
    }
    const QString path =
        FileDialog::GetOpenFileName(this, PageText(LangKey::kChooseCertificateFile), CertificateFilter());
    if (path.isEmpty()) {
        return;
    }
    if (MessageBox::Show(this, PageText(LangKey::kInstallQuestion), PageText(LangKey::kMessageCaption),
                         MessageBox::Icon::Question, MessageBox::Buttons::YesNo) != MessageBox::Answer::Yes) {
        return;
    }
    // Checked once the user has chosen, right before the work: nothing may reach a token that is not
    // the login's.
    if (!LoginHolds()) {
        return;
    }
    struct Install {
        std::filesystem::path path;
        std::uint8_t result = kInstallNoKeyAccepted;
    };
    auto job = std::make_shared<Install>();
    job->path = LocalPath(path);
    StartWork(
        PageText(LangKey::kMessageCaption), PageText(LangKey::kInstallCertificateCommand),
        [job] {
            // The key search runs on the worker's own session; the login is the page's, shared by all.
            TokenProvider provider;
            if (provider.Open() == kCspOk) {
                job->result = InstallCertificateFile(job->path, provider.context());
            }
        },
        [this, job] {
            RebuildAfterWork();
            // A full token is not told apart here: the generic text at least blames no key.
            if (job->result == kInstallAccepted) {
                ShowPageMessage(this, LangKey::kCertificateInstalled, MessageBox::Icon::Information);
            } else {
                ShowPageMessage(this, LangKey::kCertificateNotInstalled, MessageBox::Icon::Error);
            }
        });
}

void CCertificates::OnImportPfx() {
    if (m_job) {
        return;
    }
    const QString path =
        FileDialog::GetOpenFileName(this, PageText(LangKey::kChoosePfxFile), KeyFileFilter());
    if (path.isEmpty()) {
        return;
    }
    if (MessageBox::Show(this, PageText(LangKey::kInstallQuestion), PageText(LangKey::kMessageCaption),
                         MessageBox::Icon::Question, MessageBox::Buttons::YesNo) != MessageBox::Answer::Yes) {
        return;
    }
    if (PfxPasswordDialog()->DoModal() != QDialog::Accepted) {
        return;
    }
    m_pfxPassword = SecureText(m_pfxDialog->Password().view());
    // Checked once the user has chosen, right before the work: the login PIN must reach the token it was
    // typed for and no other.
    if (!LoginHolds()) {
        return;
    }

    struct Import {
        std::filesystem::path path;
        SecureText pin;
        SecureText password;
        bool imported = false;
        std::uint32_t errorCode = 0;
    };
    auto job = std::make_shared<Import>();
    job->path = LocalPath(path);
    job->pin = SecureText(g_loginPin.view());
    job->password = SecureText(m_pfxPassword.view());
    StartWork(
        PageText(LangKey::kMessageCaption), PageText(LangKey::kImportPfxCommand),
        [job] {
            // The import's diagnostic line is for the streams of a developer, never shown.
            std::string errorText;
            errorText.reserve(1000);
            job->imported =
                ImportPfxToToken(errorText, job->errorCode, job->pin.view(), job->path, job->password.view());
            // The secrets go as soon as the token has them, not when the page comes back for the outcome.
            job->pin = SecureText();
            job->password = SecureText();
        },
        [this, job] {
            if (!job->imported) {
                LangKey text = LangKey::kPfxNotImported;
                if (job->errorCode == kPfxWrongPassword) {
                    text = LangKey::kPfxWrongPassword;
                } else if (job->errorCode == CKR_DEVICE_MEMORY) {
                    text = LangKey::kRequestTokenFull;
                }
                ShowPageMessage(this, text, MessageBox::Icon::Error);
            }
            RebuildAfterWork();
            if (job->imported) {
                ShowPageMessage(this, LangKey::kPfxImported, MessageBox::Icon::Information);
            }
        });
}

void CCertificates::OnDeleteObject() {
    // The item the tree highlights, and nothing else: what was selected before a rebuild is gone.
    const QTreeWidgetItem* selected = SelectedItem();
    int kind = kGroupOrContainer;
    const std::u16string container = selected != nullptr ? ContainerOf(selected, kind) : std::u16string();
    if (container.empty()) {
        ShowPageMessage(this, LangKey::kNothingSelected, MessageBox::Icon::Information);
        return;
    }
    if (!ConfirmDelete(selected, kind)) {
        return;
    }
    // Asked after the question: the token may have been changed while it was open.
    if (!LoginHolds()) {
        return;
    }
    switch (kind) {
    case kCertificateLeaf:
        DeleteContainerObject(m_context, container, ObjectKind::kCertificate);
        break;
    case kPrivateKeyLeaf:
        DeleteContainerObject(m_context, container, ObjectKind::kPrivateKey);
        break;
    case kPublicKeyLeaf:
        DeleteContainerObject(m_context, container, ObjectKind::kPublicKey);
        break;
    default:
        DeleteContainerObjects(m_context, container, ObjectKinds{});
        break;
    }
    BuildCertificateTree();
}

bool CCertificates::ConfirmDelete(const QTreeWidgetItem* item, int kind) {
    // Named as the tree shows them: the group's name and its container item's text.
    const QTreeWidgetItem* group = item;
    while (group->parent() != nullptr) {
        group = group->parent();
    }
    const QString container = group->childCount() > 0 ? group->child(0)->text(0) : QString();
    LangKey question = LangKey::kDeleteGroupQuestion;
    if (kind == kCertificateLeaf) {
        question = LangKey::kDeleteCertificateQuestion;
    } else if (kind == kPrivateKeyLeaf) {
        question = LangKey::kDeletePrivateKeyQuestion;
    } else if (kind == kPublicKeyLeaf) {
        question = LangKey::kDeletePublicKeyQuestion;
    }
    return MessageBox::Show(this, PageText(question).arg(group->text(0), container),
                            PageText(LangKey::kMessageCaption), MessageBox::Icon::Question,
                            MessageBox::Buttons::YesNo, MessageBox::Answer::No) == MessageBox::Answer::Yes;
}

bool CCertificates::event(QEvent* event) {
    const bool handled = CTokenPage::event(event);
    // The window passes its activation on to its shown children, this page among them.
    if (event->type() == QEvent::WindowActivate) {
        FollowToken();
    }
    return handled;
}

bool CCertificates::MayFollowToken() const {
    // A rebuild under an open question or dialog would change the items it is about.
    return m_loggedIn != 0 && !m_job && !m_inCommand && isVisible() && m_context.session != 0 &&
           QApplication::activeModalWidget() == nullptr && QApplication::activePopupWidget() == nullptr;
}

void CCertificates::FollowToken() {
    // A token that went or changed is the watcher's to report, and the next command's to refuse: the page
    // neither reads it nor logs out here, or a pass racing the removal would end the login that the
    // removal only hides.
    if (!MayFollowToken() || !BoundToken() || CheckBoundToken(m_context) != kSessionOpen) {
        return;
    }
    // A token that cannot be read now is left to the next command, which meets the same failure.
    const std::optional<std::vector<CK_OBJECT_HANDLE>> objects = ReadObjectHandles(m_context);
    if (objects && objects != m_shownObjects) {
        BuildCertificateTree();
    }
}

void CCertificates::OnGenerateKeyRequest() {
    // The busy indicator keeps a second run from starting; the check keeps a stray call from it too.
    if (m_loggedIn == 0 || m_job || !LoginHolds()) {
        return;
    }
    CKeyRequestDialog dialog(this);
    // A keys-only group selected: its key pair may be the one the request is for (a request lost, or a
    // renewal with the same key).
    if (const QTreeWidgetItem* selected = SelectedItem()) {
        const QTreeWidgetItem* group = selected;
        while (group->parent() != nullptr) {
            group = group->parent();
        }
        if (group->data(0, kKeysOnlyRole).toBool() && group->childCount() > 0) {
            dialog.OfferGroupKeyPair(group->text(0), ToU16(TextOf(group->child(0))));
        }
    }
    if (dialog.DoModal() != QDialog::Accepted || !LoginHolds()) {
        return;
    }
    StartKeyRequest(dialog.Request());
}

void CCertificates::StartKeyRequest(KeyRequest request) {
    struct Generation {
        KeyRequest request;
        SecureText pin;
        KeyRequestResult result;
        CspResult code = kCspOk;
    };
    auto job = std::make_shared<Generation>();
    job->request = std::move(request);
    job->pin = SecureText(g_loginPin.view());
    StartWork(
        PageText(LangKey::kKeyRequestTitle), PageText(LangKey::kGeneratingKey),
        [job] {
            TokenProvider provider;
            job->code = provider.Open();
            if (job->code == kCspOk) {
                job->code = provider.PresentPin(job->pin.view());
            }
            if (job->code == kCspOk) {
                job->code = GenerateKeyAndRequest(provider, job->request, job->result);
            }
        },
        [this, job] {
            // The tree first, so the new group is there behind the message.
            RebuildAfterWork();
            ShowPageMessage(this, QString::fromStdU16String(KeyRequestOutcomeText(job->code, job->request)),
                            job->code == kCspOk ? MessageBox::Icon::Information : MessageBox::Icon::Error);
        });
}

void CCertificates::StartWork(const QString& title, const QString& text, std::function<void()> work,
                              std::function<void()> done) {
    m_job = std::make_unique<WorkerJob>();
    m_job->done = std::move(done);

    m_busy = new BusyIndicator(title, text, this);
    m_busy->show();

    // The page waits for the worker before it goes (FinishWork), so the page is whole whenever the
    // worker posts its end; the pointer is checked all the same when the call arrives.
    // The job keeps the login's token for all its sessions, even once the window has unbound it.
    m_job->worker = std::thread([work = std::move(work), hook = WorkerHook(), token = BoundToken(),
                                 self = this, page = QPointer<CCertificates>(this)] {
        const ThreadTokenBinding binding(token);
        if (hook) {
            hook();
        }
        work();
        QMetaObject::invokeMethod(
            self,
            [page] {
                if (page) {
                    page->OnWorkDone();
                }
            },
            Qt::QueuedConnection);
    });
}

void CCertificates::FinishWork() {
    if (!m_job) {
        return;
    }
    if (m_job->worker.joinable()) {
        m_job->worker.join();
    }
    m_job.reset();
    delete m_busy.data();
}

void CCertificates::OnWorkDone() {
    // A job already finished by FinishWork leaves nothing to show.
    if (!m_job) {
        return;
    }
    std::unique_ptr<WorkerJob> job = std::move(m_job);
    job->worker.join();
    delete m_busy.data();
    job->done();
}
