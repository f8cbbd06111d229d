#include "app/tovrel_dlg.h"

#include "app/about_dlg.h"
#include "app/about_page.h"
#include "res/resources.h"
#include "text/lang_text.h"
#include "widgets/bitmap_picture.h"
#include "widgets/dir_tree_ctrl.h"
#include "widgets/fonts.h"
#include "widgets/layout_adapter.h"

#include <QLabel>
#include <QMenu>
#include <QShortcut>
#include <QTreeWidgetItem>

namespace {

constexpr int kTemplate = 102;
constexpr int kBannerId = 105;
constexpr int kTreeId = 103;
constexpr int kPageAreaId = 104;
constexpr int kBannerBitmap = 114;
constexpr int kStartPictureBitmap = 140;
constexpr int kIconId = 128;
constexpr int kAboutStringId = 101;

// The tree's images, in image-list order (images 0 to 9).
constexpr int kTreeBitmaps[] = {106, 160, 107, 175, 173, 1050, 1049, 108, 109, 110};

QString Text(std::u16string_view key) {
    return QString::fromStdU16String(LangText(kLanguageFile, key));
}

} // namespace

std::span<const CTovrelDlg::SelectionRow> CTovrelDlg::SelectionRows() {
    // Order matters: the first row whose text matches decides. Rows 3, 8 and 10 name pages that the
    // standard tree has no entry for; they are reached only by an entry carrying their text.
    static constexpr SelectionRow kRows[] = {
        {u"1=", {}, std::nullopt},
        {u"2=", {}, PageId::ChangePin},
        {u"38=", {}, PageId::ChangeTokenName},
        {u"3=", {}, PageId::Certificates},
        {u"5=", {}, PageId::About},
        {u"28=", {}, PageId::ChangeSoPin},
        {u"32=", {}, PageId::InitToken},
        {{}, u"Phát sinh mã RPC", PageId::UnlockCode},
        {u"26=", {}, PageId::ResetPin},
        {{}, u" Thông tin PKCS#11", PageId::TokenInfo},
    };
    return kRows;
}

QString CTovrelDlg::RowText(const SelectionRow& row) {
    return row.key.empty()
               ? QString::fromUtf16(row.fixedText.data(), static_cast<qsizetype>(row.fixedText.size()))
               : Text(row.key);
}

std::optional<std::size_t> CTovrelDlg::MatchRow(const QString& text) {
    const auto rows = SelectionRows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (RowText(rows[i]) == text) {
            return i;
        }
    }
    return std::nullopt;
}

CTovrelDlg::CTovrelDlg(const Options& options, QWidget* parent)
    : CTemplateDialog(kTemplate, parent), m_options(options), m_icon(LoadIcon(kIconId)),
      m_banner(Bind<CBitmapPicture>(kBannerId)), m_tree(Bind<CDirTreeCtrl>(kTreeId)),
      m_pageArea(Bind<QLabel>(kPageAreaId)),
      m_watcher(m_watcherContext,
                TokenWatcher::Events{
                    // Called on the watcher thread: the window work goes to the user-interface thread.
                    [this] {
                        QMetaObject::invokeMethod(
                            this, [this] { OnTokenPresent(); }, Qt::QueuedConnection);
                    },
                    [this] {
                        QMetaObject::invokeMethod(
                            this, [this] { OnTokenGone(); }, Qt::QueuedConnection);
                    },
                },
                options.watcherInterval) {
    OnInitDialog();
}

CTovrelDlg::~CTovrelDlg() {
    Shutdown();
}

void CTovrelDlg::OnInitDialog() {
    // There is no window-manager menu to add "&About" to: the banner's context menu and F1 offer it.
    const QString aboutText = LoadStringResource(kAboutStringId);
    if (!aboutText.isEmpty()) {
        m_banner->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(m_banner, &QWidget::customContextMenuRequested, this, [this, aboutText](const QPoint& at) {
            QMenu menu(this);
            menu.addAction(aboutText, this, &CTovrelDlg::ShowAboutBox);
            menu.exec(m_banner->mapToGlobal(at));
        });
    }
    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(help, &QShortcut::activated, this, &CTovrelDlg::ShowAboutBox);

    setWindowIcon(m_icon);

    LayoutAdapterState layout;
    BeginDialogLayout(this, kTemplate, 96.0, layout);

    m_titleFont = LogicalFont(16, 700, QStringLiteral("Calibri (Body)"));

    for (PageId id : kPageCreationOrder) {
        m_pages[Index(id)] = CreatePage(id, m_pageArea);
    }

    const QRect client = m_pageArea->rect();
    for (PageId id :
         {PageId::ChangePin, PageId::ChangeTokenName, PageId::About, PageId::Certificates, PageId::InitToken,
          PageId::ChangeSoPin, PageId::UnlockCode, PageId::ResetPin, PageId::TokenInfo}) {
        if (CTemplateDialog* page = Page(id)) {
            page->setGeometry(client);
        }
    }

    // Given after the pages ran their layout, so the title fonts stay.
    auto giveTitleFont = [this](PageId id) {
        if (CTemplateDialog* page = Page(id)) {
            for (int frame : TitleFrames(id)) {
                if (QWidget* control = page->Control(frame)) {
                    SetTitleFont(control, m_titleFont);
                }
            }
        }
    };
    giveTitleFont(PageId::ChangePin);
    giveTitleFont(PageId::ChangeTokenName);
    giveTitleFont(PageId::Certificates);
    if (const PageHandle& certificates = Handle(PageId::Certificates); certificates.resetToLoginView) {
        certificates.resetToLoginView();
    }
    for (PageId id :
         {PageId::ChangeSoPin, PageId::UnlockCode, PageId::InitToken, PageId::ResetPin, PageId::TokenInfo}) {
        giveTitleFont(id);
    }

    connect(m_tree, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* current, QTreeWidgetItem* previous) {
                OnSelChanging(previous);
                if (current != nullptr) {
                    OnSelChanged(current);
                }
            });
    m_tree->SetBkColor(QColor(0xFF, 0xFF, 0xFF));
    BuildTree();

    m_tree->setEnabled(true);
    m_tokenReady = true;

    m_banner->SetBitmapResource(kBannerBitmap);
    if (auto* about = qobject_cast<CAbout*>(Page(PageId::About))) {
        about->Picture()->SetBitmapResource(kStartPictureBitmap);
    }

    m_watcher.Start();

    setWindowTitle(QStringLiteral("Ixa AdminTool v2"));

    EndDialogLayout(layout);
    setFixedSize(size()); // a dialog of fixed size, like its template
}

void CTovrelDlg::BuildTree() {
    std::vector<QIcon> images;
    for (int id : kTreeBitmaps) {
        images.push_back(LoadIcon(id));
    }
    m_tree->SetImageList(std::move(images));

    QFont bold = m_tree->font();
    bold.setBold(true);

    QTreeWidgetItem* manage = m_tree->InsertItem(Text(u"1="), 0);
    manage->setFont(0, bold);
    m_tree->InsertItem(Text(u"2="), 2, manage);
    m_tree->InsertItem(Text(u"26="), 4, manage);
    m_tree->InsertItem(Text(u"28="), 5, manage);
    if (m_options.allPages) {
        // The pages the standard tree cannot reach, under the texts their selection rows look for.
        const auto rows = SelectionRows();
        m_tree->InsertItem(RowText(rows[2]), 1, manage); // change token name: the pencil
        m_tree->InsertItem(RowText(rows[7]), 3, manage); // unlock code: the crossing arrows
        m_tree->InsertItem(RowText(rows[9]), 9, manage); // token information: the letter i
    }
    m_tree->InsertItem(Text(u"32="), 6, manage);
    m_certificatesItem = m_tree->InsertItem(Text(u"3="), 7);
    m_certificatesItem->setFont(0, bold);
    m_aboutItem = m_tree->InsertItem(Text(u"5="), 9);
    m_aboutItem->setFont(0, bold);

    m_tree->SetItemHeight(m_tree->ItemHeight() * 3 / 2);
    m_tree->setCurrentItem(m_aboutItem);
}

void CTovrelDlg::ShowPage(std::optional<PageId> id, bool show) {
    if (!id) {
        return;
    }
    if (CTemplateDialog* page = Page(*id)) {
        page->setVisible(show);
    }
}

void CTovrelDlg::OnSelChanging(QTreeWidgetItem* left) {
    if (left == nullptr) {
        return;
    }
    const std::optional<std::size_t> row = MatchRow(left->text(0));
    if (!row) {
        return;
    }
    ShowPage(*row == 0 ? PageId::About : SelectionRows()[*row].page, false);
}

void CTovrelDlg::OnSelChanged(QTreeWidgetItem* selected) {
    if (!m_tokenReady) {
        m_tree->setCurrentItem(m_aboutItem);
        ShowPage(PageId::About, true);
        return;
    }
    const std::optional<std::size_t> row = MatchRow(selected->text(0));
    if (!row) {
        return;
    }
    if (*row == 0) {
        // The key-1 entry is a heading: its first child is selected instead, which runs both
        // handlers again. Queued, so that a mouse press still selecting the heading is done first
        // and the selection ends on the child.
        QMetaObject::invokeMethod(
            m_tree,
            [this, selected] {
                if (m_tree->currentItem() == selected && selected->childCount() > 0) {
                    m_tree->setCurrentItem(selected->child(0));
                }
            },
            Qt::QueuedConnection);
        return;
    }
    const std::optional<PageId> page = SelectionRows()[*row].page;
    if (page == PageId::Certificates) {
        // A page that changed the token has the certificates page log out before it shows.
        const PageHandle& certificates = Handle(PageId::Certificates);
        for (PageId id : {PageId::ChangePin, PageId::ChangeTokenName, PageId::InitToken}) {
            const PageHandle& handle = Handle(id);
            if (handle && handle.tokenChanged != nullptr && *handle.tokenChanged != 0) {
                *handle.tokenChanged = 0;
                if (certificates.onExit) {
                    certificates.onExit();
                }
            }
        }
    }
    ShowPage(page, true);
}

void CTovrelDlg::OnTokenPresent() {
    m_tree->setEnabled(true);
    m_tokenReady = true;
}

void CTovrelDlg::OnTokenGone() {
    if (m_aboutItem != nullptr) {
        m_tree->setCurrentItem(m_aboutItem);
    }
    ShowPage(PageId::About, true);
    for (PageId id : {PageId::ChangeTokenName, PageId::ChangePin, PageId::Certificates, PageId::ChangeSoPin,
                      PageId::UnlockCode, PageId::InitToken, PageId::ResetPin, PageId::TokenInfo}) {
        ShowPage(id, false);
    }
    if (const PageHandle& certificates = Handle(PageId::Certificates); certificates.resetToLoginView) {
        certificates.resetToLoginView();
    }
}

void CTovrelDlg::ShowAboutBox() {
    CAboutDlg box(this);
    box.exec();
}

void CTovrelDlg::Shutdown() {
    if (m_shutDown) {
        return;
    }
    m_shutDown = true;
    // The watcher, and a page's worker, may be inside a middleware call: they have to be gone before
    // the middleware is finalised.
    for (PageId id : kPageCreationOrder) {
        if (const PageHandle& handle = Handle(id); handle && handle.finishWork) {
            handle.finishWork();
        }
    }
    m_watcher.Stop();
    CloseMiddleware(m_watcherContext);
}

void CTovrelDlg::done(int result) {
    Shutdown();
    CTemplateDialog::done(result);
}

void CTovrelDlg::paintEvent(QPaintEvent* event) {
    CTemplateDialog::paintEvent(event);
    if (!m_painted) {
        m_painted = true;
        // Queued, so that the children's painting of this pass is done when it is heard.
        QMetaObject::invokeMethod(this, &CTovrelDlg::FirstPainted, Qt::QueuedConnection);
    }
}
