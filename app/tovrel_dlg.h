// CTovrelDlg: the main window (template 102). A banner across the top, the navigation tree on the
// left and the page area on the right, in which every page lives as a hidden child and the one of the
// selected tree entry is shown. The token watcher brings the start page back when the token goes.
//
// The pages, their tree entries and what the window asks of each come from the page table
// (page_list.cpp). The start page is made at start, every other page when it is first needed, as it
// would have been made at start: a page not yet made has missed nothing of the watcher's resets but the
// flag of a token change, which it is given when it is made. Each entry carries its page (EntryPage()), so
// selecting it finds the page whatever its text. Everything the watcher does to windows is posted to the
// user-interface thread. Every way of ending the window (closing it, Escape, Enter) goes through done(),
// which stops and joins the watcher before it finalises the middleware.
//
// While more than one token is plugged in, a token picker stands above the page area: it lists each
// token by label and serial number, and the one chosen there is the token every page works on
// (ChooseTokenSlot). It follows the watcher's reports (a watcher that cannot bind the middleware
// leaves it hidden); with one token or none it is not shown and the pages work on the first token, as
// ever.
#pragma once

#include "app/page_list.h"
#include "app/token_watcher.h"
#include "res/resources.h"
#include "token/context.h"
#include "widgets/layout_adapter.h"
#include "widgets/template_dialog.h"

#include <QFont>
#include <QIcon>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

class CBitmapPicture;
class CDirTreeCtrl;
class QComboBox;
class QLabel;
class QTreeWidgetItem;

class CTovrelDlg : public CTemplateDialog {
    Q_OBJECT
public:
    struct Options {
        // The tree also carries entries for the change token name, unlock code and token information
        // pages.
        bool allPages = false;
        // How long the watcher waits between two polls of the middleware; tests shorten it.
        std::chrono::milliseconds watcherInterval = TokenWatcher::kPollInterval;
        // Every page is made at start rather than when it is first needed; tests compare the two.
        bool pagesAtStart = false;
    };

    explicit CTovrelDlg(const Options& options, QWidget* parent = nullptr);
    ~CTovrelDlg() override;

    // The page an entry of the tree stands for; none for the heading (the key-1 entry), which leads
    // on to its first child instead.
    static std::optional<PageId> EntryPage(const QTreeWidgetItem* entry);

    // For tests and the shell.
    CDirTreeCtrl* Tree() const { return m_tree; }
    QTreeWidgetItem* AboutItem() const { return m_aboutItem; }
    QTreeWidgetItem* CertificatesItem() const { return m_certificatesItem; }
    // A page, and what the window asks of it, made now if it was not made before.
    CTemplateDialog* Page(PageId id) { return MakePage(id).dialog; }
    const PageHandle& Handle(PageId id) { return MakePage(id); }
    // A page if it has been made; null otherwise.
    CTemplateDialog* MadePage(PageId id) const { return m_pages.at(Index(id)).dialog; }
    bool TokenReady() const { return m_tokenReady; }
    const TokenWatcher& Watcher() const { return m_watcher; }
    // The bold title font the window gives the frames of its pages. Made when first asked for: the start
    // page has no title frame, and the face is read only for a page that shows it.
    const QFont& TitleFont();
    // The token picker and the bar that holds it (hidden unless several tokens are plugged in).
    QComboBox* TokenPicker() const { return m_picker; }
    QWidget* TokenPickerBar() const { return m_pickerBar; }

public slots:
    // The About box, modal. Reached with F1 and from the banner's context menu.
    void ShowAboutBox();
    // Ends the dialog: stops and joins the watcher and finalises the middleware first.
    void done(int result) override;

signals:
    // Emitted once, after the window has been painted for the first time.
    void FirstPainted();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    static std::size_t Index(PageId id) { return static_cast<std::size_t>(id); }

    void OnInitDialog();
    void BuildTree();
    void OnSelChanging(QTreeWidgetItem* left);
    void OnSelChanged(QTreeWidgetItem* selected);
    // The page as it would have been had it been made at start: placed, given its title fonts and put
    // in its login view, with the flag of a token change it missed. Made on first use.
    PageHandle& MakePage(PageId id);
    // Sets each token-changed flag, of pages made and not yet made.
    void NoteTokenChanged();
    void ShowPage(std::optional<PageId> id, bool show);
    // ResetToLoginView of every page that has it.
    void ResetLoginViews();
    void OnTokenPresent();
    void OnTokenGone();
    void OnTokenUnchanged();
    void BuildTokenPicker();
    // Lists the tokens again: the picker's entries, its visibility, and the choice, which falls back to
    // the first token when the chosen one is gone.
    void RefreshTokenPicker();
    void OnTokenPicked(int index);
    // The pages now work on another token than before.
    void OnTokenSwitched();
    void Shutdown();

    Options m_options;
    QIcon m_icon;
    CBitmapPicture* m_banner = nullptr;
    QTreeWidgetItem* m_manageItem = nullptr;
    QTreeWidgetItem* m_certificatesItem = nullptr;
    QTreeWidgetItem* m_aboutItem = nullptr;
    bool m_tokenReady = false;       // written on the user-interface thread only; the watcher posts
    std::vector<PageHandle> m_pages; // by PageId, one for each row of the page table; empty until made
    std::vector<bool> m_made;        // by PageId
    // By PageId: a token change the page's flag would have been told had the page been made.
    std::vector<bool> m_tokenChangedUnmade;
    QFont m_pageFont; // what the page area gives its pages while the window is laid out
    TokenContext m_watcherContext;
    CDirTreeCtrl* m_tree = nullptr;
    QLabel* m_pageArea = nullptr;
    TokenWatcher m_watcher;
    TokenContext m_pickerContext; // the user-interface thread's binding, for listing the tokens
    QWidget* m_pickerBar = nullptr;
    QComboBox* m_picker = nullptr;
    std::vector<TokenSlot> m_pickerTokens;     // the picker's entries, in order
    std::optional<std::string> m_chosenSerial; // the serial number picked; none: the first token
    std::optional<QFont> m_titleFont;
    bool m_shutDown = false;
    bool m_painted = false;
    DrawingsAhead m_treeImagesAhead; // the tree's images, drawn on Qt's pool while the window is made
};
