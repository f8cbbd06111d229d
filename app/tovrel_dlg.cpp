#include "app/tovrel_dlg.h"

#include "admin/token_choice.h"
#include "app/about_dlg.h"
#include "app/about_page.h"
#include "res/resources.h"
#include "text/lang_text.h"
#include "widgets/bitmap_picture.h"
#include "widgets/dir_tree_ctrl.h"
#include "widgets/fonts.h"
#include "widgets/layout_adapter.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTreeWidgetItem>
#include <algorithm>
#include <iterator>
#include <utility>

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
constexpr int kHeadingImage = 0; // the gear

// The item data of a tree entry that holds its page.
constexpr int kPageRole = Qt::UserRole;

} // namespace

std::optional<PageId> CTovrelDlg::EntryPage(const QTreeWidgetItem* entry) {
    const QVariant page = entry->data(0, kPageRole);
    if (!page.isValid()) {
        return std::nullopt;
    }
    return static_cast<PageId>(page.toInt());
}

CTovrelDlg::CTovrelDlg(const Options& options, QWidget* parent)
    : CTemplateDialog(kTemplate, parent), m_options(options), m_icon(LoadIcon(kIconId)),
      m_banner(Bind<CBitmapPicture>(kBannerId)), m_pages(PageTable().size()), m_made(PageTable().size()),
      m_tokenChangedUnmade(PageTable().size()), m_tree(Bind<CDirTreeCtrl>(kTreeId)),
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
                    [this] {
                        QMetaObject::invokeMethod(
                            this, [this] { OnTokenUnchanged(); }, Qt::QueuedConnection);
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

    // Pages made later are made under the font they would have had now.
    m_pageFont = m_pageArea->font();
    for (const PageRow& row : PageTable()) {
        if (row.id == PageId::About || m_options.pagesAtStart) {
            MakePage(row.id);
        }
    }

    // The pictures have their size now: they are drawn on other threads while the window is made.
    m_banner->SetBitmapResource(kBannerBitmap);
    m_banner->DrawAhead();
    if (auto* about = qobject_cast<CAbout*>(Page(PageId::About))) {
        about->Picture()->SetBitmapResource(kStartPictureBitmap);
        about->Picture()->DrawAhead();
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

    setWindowTitle(QStringLiteral("Ixa AdminTool v2"));

    EndDialogLayout(layout);
    setFixedSize(size()); // a dialog of fixed size, like its template

    // The picker lists the tokens first when the watcher reports one, so the watcher binds the
    // middleware before anything else of the window does.
    BuildTokenPicker();
    m_watcher.Start();
}

void CTovrelDlg::BuildTokenPicker() {
    m_pickerBar = new QWidget(this);
    m_pickerBar->setAutoFillBackground(true); // it stands on the banner's picture
    auto* row = new QHBoxLayout(m_pickerBar);
    row->setContentsMargins(6, 2, 2, 2);
    auto* label = new QLabel(QString::fromStdU16String(LangText(LangKey::kTokenPickerLabel)), m_pickerBar);
    m_picker = new QComboBox(m_pickerBar);
    label->setBuddy(m_picker);
    row->addWidget(label);
    row->addWidget(m_picker, 1);
    connect(m_picker, &QComboBox::activated, this, &CTovrelDlg::OnTokenPicked);

    // A strip across the lower edge of the banner, right above the pages and as wide as they are: the
    // pages fill their area to the last pixel, and the banner's writing ends above the strip.
    const QRect area = m_pageArea->geometry();
    const int height = m_pickerBar->sizeHint().height();
    m_pickerBar->setGeometry(area.left(), area.top() - height, area.width(), height);
    m_pickerBar->hide();
}

void CTovrelDlg::RefreshTokenPicker() {
    if (m_shutDown) {
        return; // the middleware is finalised
    }
    std::vector<TokenSlot> tokens;
    if (const std::optional<std::vector<TokenSlot>> listed = ListTokens(m_pickerContext)) {
        std::ranges::copy_if(*listed, std::back_inserter(tokens), &TokenSlot::present);
    }

    // The chosen token is followed by its serial number; gone, the pages go back to the first token.
    if (m_chosenSerial) {
        const TokenChoice found = FindToken({std::nullopt, *m_chosenSerial}, tokens);
        if (found.status != TokenChoiceStatus::kChosen || found.slot != ChosenTokenSlot()) {
            if (found.status != TokenChoiceStatus::kChosen) {
                m_chosenSerial.reset();
            }
            ChooseTokenSlot(found.slot);
            OnTokenSwitched();
        }
    }

    const auto sameToken = [](const TokenSlot& a, const TokenSlot& b) {
        return a.slot == b.slot && a.serial == b.serial && a.label == b.label;
    };
    if (!std::ranges::equal(tokens, m_pickerTokens, sameToken)) {
        // Rebuilt only on a change: the poll comes every interval, and the list may be open.
        m_pickerTokens = tokens;
        const QSignalBlocker quiet(m_picker);
        m_picker->clear();
        for (const TokenSlot& token : m_pickerTokens) {
            m_picker->addItem(QString::fromStdU16String(LangText(LangKey::kTokenPickerEntry))
                                  .arg(QString::fromUtf8(token.label), QString::fromUtf8(token.serial)));
        }
    }
    // The entry of the token the pages work on: the chosen one, or else the first.
    int current = 0;
    if (const std::optional<CK_SLOT_ID> chosen = ChosenTokenSlot()) {
        const auto found = std::ranges::find(m_pickerTokens, *chosen, &TokenSlot::slot);
        current = found == m_pickerTokens.end() ? 0 : static_cast<int>(found - m_pickerTokens.begin());
    }
    if (!m_pickerTokens.empty()) {
        const QSignalBlocker quiet(m_picker);
        m_picker->setCurrentIndex(current);
    }
    m_pickerBar->setVisible(m_pickerTokens.size() > 1);
}

void CTovrelDlg::OnTokenPicked(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= m_pickerTokens.size()) {
        return;
    }
    const TokenSlot picked = m_pickerTokens[static_cast<std::size_t>(index)];
    const CK_SLOT_ID before = ChosenTokenSlot().value_or(m_pickerTokens.front().slot);
    // Asked by slot and serial: the entry may be a moment old, and another token may sit in its slot.
    if (ChooseRequestedToken({picked.slot, picked.serial}, m_pickerContext).status !=
        TokenChoiceStatus::kChosen) {
        RefreshTokenPicker();
        return;
    }
    m_chosenSerial = picked.serial;
    if (picked.slot != before) {
        OnTokenSwitched();
    }
}

void CTovrelDlg::OnTokenSwitched() {
    // What the pages read, and the certificates page's login, belong to the other token: the sessions
    // opened from now on go to the chosen token, the flags make the login view page log out before it
    // shows again, and the page on screen is shown anew, which does just that for the login view page
    // and has the others read the token again.
    BindToken(std::nullopt);
    NoteTokenChanged();
    QTreeWidgetItem* current = m_tree->currentItem();
    if (current == nullptr || current == m_manageItem) {
        return;
    }
    if (const std::optional<PageId> page = EntryPage(current); page && page != PageId::About) {
        ShowPage(page, false);
        OnSelChanged(current);
    }
}

void CTovrelDlg::BuildTree() {
    std::vector<QIcon> images;
    for (int id : kTreeBitmaps) {
        images.push_back(LoadIcon(id));
    }
    m_tree->SetImageList(std::move(images));

    QFont bold = m_tree->font();
    bold.setBold(true);

    m_manageItem =
        m_tree->InsertItem(QString::fromStdU16String(LangText(LangKey::kManageToken)), kHeadingImage);
    m_manageItem->setFont(0, bold);

    // The heading's entries first, then those beside it, each branch in the order of its positions.
    std::vector<const PageRow*> entries;
    for (const PageRow& row : PageTable()) {
        if (!row.tree.allPagesOnly || m_options.allPages) {
            entries.push_back(&row);
        }
    }
    std::ranges::sort(entries, {},
                      [](const PageRow* row) { return std::pair(row->tree.branch, row->tree.position); });
    for (const PageRow* row : entries) {
        const bool topLevel = row->tree.branch == TreeBranch::TopLevel;
        QTreeWidgetItem* entry =
            m_tree->InsertItem(EntryTextNow(*row), row->tree.image, topLevel ? nullptr : m_manageItem);
        entry->setData(0, kPageRole, static_cast<int>(row->id));
        if (topLevel) {
            entry->setFont(0, bold);
        }
        if (row->id == PageId::About) {
            m_aboutItem = entry;
        } else if (row->id == PageId::Certificates) {
            m_certificatesItem = entry;
        }
    }

    // The images the entries show are drawn on Qt's pool while the rest of the window is made.
    std::vector<int> shown{kTreeBitmaps[kHeadingImage]};
    for (const PageRow* row : entries) {
        if (row->tree.image >= 0 && static_cast<std::size_t>(row->tree.image) < std::size(kTreeBitmaps)) {
            shown.push_back(kTreeBitmaps[row->tree.image]);
        }
    }
    m_treeImagesAhead = DrawIconsAhead(shown, (QSizeF(m_tree->iconSize()) * devicePixelRatioF()).toSize());

    m_tree->SetItemHeight(m_tree->ItemHeight() * 3 / 2);
    m_tree->setCurrentItem(m_aboutItem);
}

PageHandle& CTovrelDlg::MakePage(PageId id) {
    PageHandle& handle = m_pages.at(Index(id));
    if (m_made.at(Index(id))) {
        return handle;
    }
    m_made[Index(id)] = true;
    {
        // While the window's layout runs, the page area carries the layout font, which a page made then
        // inherits and keeps through its own layout; the area has its own font back afterwards.
        const QFont areaFont = m_pageArea->font();
        const bool late = areaFont != m_pageFont;
        if (late) {
            m_pageArea->setFont(m_pageFont);
        }
        handle = CreatePage(id, m_pageArea);
        if (late) {
            m_pageArea->setFont(areaFont);
        }
    }
    if (CTemplateDialog* page = handle.dialog) {
        page->setGeometry(m_pageArea->rect());
        // Given after the page ran its layout, so the title fonts stay, and before the login view is
        // reset, which retitles the certificates page's frame.
        for (int frame : TitleFrames(id)) {
            if (QWidget* control = page->Control(frame)) {
                SetTitleFont(control, TitleFont());
            }
        }
    }
    if (handle.resetToLoginView) {
        handle.resetToLoginView();
    }
    if (handle.tokenChanged != nullptr && m_tokenChangedUnmade.at(Index(id))) {
        *handle.tokenChanged = 1;
    }
    m_tokenChangedUnmade[Index(id)] = false;
    return handle;
}

void CTovrelDlg::NoteTokenChanged() {
    for (const PageRow& row : PageTable()) {
        if (!m_made.at(Index(row.id))) {
            m_tokenChangedUnmade[Index(row.id)] = row.changesToken;
        } else if (const PageHandle& handle = m_pages.at(Index(row.id));
                   handle && handle.tokenChanged != nullptr) {
            *handle.tokenChanged = 1;
        }
    }
}

void CTovrelDlg::ShowPage(std::optional<PageId> id, bool show) {
    if (!id) {
        return;
    }
    // A page not made yet is hidden already.
    if (CTemplateDialog* page = show ? Page(*id) : MadePage(*id)) {
        page->setVisible(show);
    }
}

void CTovrelDlg::ResetLoginViews() {
    // A page not made yet is made in its login view.
    for (const PageRow& row : PageTable()) {
        if (const PageHandle& handle = m_pages.at(Index(row.id)); handle.resetToLoginView) {
            handle.resetToLoginView();
        }
    }
}

void CTovrelDlg::OnSelChanging(QTreeWidgetItem* left) {
    if (left == nullptr) {
        return;
    }
    // The heading has no page of its own: leaving it hides the start page.
    ShowPage(left == m_manageItem ? PageId::About : EntryPage(left), false);
}

void CTovrelDlg::OnSelChanged(QTreeWidgetItem* selected) {
    if (!m_tokenReady) {
        m_tree->setCurrentItem(m_aboutItem);
        ShowPage(PageId::About, true);
        return;
    }
    if (selected == m_manageItem) {
        // The heading leads on: its first child is selected instead, which runs both handlers
        // again. Queued, so that a mouse press still selecting the heading is done first and the
        // selection ends on the child.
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
    const std::optional<PageId> page = EntryPage(selected);
    if (!page) {
        return;
    }
    if (const PageHandle& shown = Handle(*page); shown.onExit) {
        // A page that changed the token has the login view page log out before it shows; so does a
        // token change that a page not yet made would have been told of.
        for (const PageRow& row : PageTable()) {
            const PageHandle& handle = m_pages.at(Index(row.id));
            if (handle && handle.tokenChanged != nullptr && *handle.tokenChanged != 0) {
                *handle.tokenChanged = 0;
                shown.onExit();
            } else if (m_tokenChangedUnmade.at(Index(row.id))) {
                m_tokenChangedUnmade[Index(row.id)] = false;
                shown.onExit();
            }
        }
    }
    ShowPage(page, true);
}

void CTovrelDlg::OnTokenPresent() {
    m_tree->setEnabled(true);
    m_tokenReady = true;
    RefreshTokenPicker();
}

void CTovrelDlg::OnTokenGone() {
    // Whatever token comes next, no login made on the one that went holds for it: the sessions opened
    // from now on are no longer bound, and each page that logs in logs out before it shows again.
    BindToken(std::nullopt);
    NoteTokenChanged();
    if (m_aboutItem != nullptr) {
        m_tree->setCurrentItem(m_aboutItem);
    }
    ShowPage(PageId::About, true);
    for (const PageRow& row : PageTable()) {
        if (row.id != PageId::About) {
            ShowPage(row.id, false);
        }
    }
    ResetLoginViews();
    RefreshTokenPicker();
}

void CTovrelDlg::OnTokenUnchanged() {
    // The same token, perhaps with other objects: a page that shows them reads them again if they
    // changed (it does nothing while hidden, logged out or under a dialog).
    for (const PageRow& row : PageTable()) {
        if (const PageHandle& handle = m_pages.at(Index(row.id)); handle.followToken) {
            handle.followToken();
        }
    }
}

const QFont& CTovrelDlg::TitleFont() {
    if (!m_titleFont) {
        m_titleFont = LogicalFont(16, 700, QStringLiteral("Calibri (Body)"));
    }
    return *m_titleFont;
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
    for (const PageRow& row : PageTable()) {
        if (const PageHandle& handle = m_pages.at(Index(row.id)); handle && handle.finishWork) {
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
