// CTovrelDlg: the main window (template 102). A banner across the top, the navigation tree on the
// left and the page area on the right, in which every page lives as a hidden child and the one of the
// selected tree entry is shown. The token watcher brings the start page back when the token goes.
//
// Pages are wired in page_list.cpp. Entries are matched to pages by their text (SelectionRows()), so a
// page is reached by any entry that carries its text. Everything the watcher does to windows is posted
// to the user-interface thread. Every way of ending the window (closing it, Escape, Enter) goes through
// done(), which stops and joins the watcher before it finalises the middleware.
#pragma once

#include "app/page_list.h"
#include "app/token_watcher.h"
#include "token/context.h"
#include "widgets/layout_adapter.h"
#include "widgets/template_dialog.h"

#include <QFont>
#include <QIcon>
#include <array>
#include <chrono>
#include <optional>
#include <string_view>

class CBitmapPicture;
class CDirTreeCtrl;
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
    };

    explicit CTovrelDlg(const Options& options, QWidget* parent = nullptr);
    ~CTovrelDlg() override;

    // One row of the selection table: an entry whose text is the text of `key` (or `fixedText` when
    // there is no key) belongs to `page`. Row 1 (the key-1 entry) leads on to its first child instead.
    struct SelectionRow {
        std::u16string_view key;       // "2=" etc.; empty for a fixed text
        std::u16string_view fixedText; // used when key is empty
        std::optional<PageId> page;    // none for the key-1 row
    };
    static std::span<const SelectionRow> SelectionRows();
    // The first row whose text equals `text` exactly, looked up now; none when no row matches.
    static std::optional<std::size_t> MatchRow(const QString& text);
    static QString RowText(const SelectionRow& row);

    // For tests and the shell.
    CDirTreeCtrl* Tree() const { return m_tree; }
    QTreeWidgetItem* AboutItem() const { return m_aboutItem; }
    QTreeWidgetItem* CertificatesItem() const { return m_certificatesItem; }
    CTemplateDialog* Page(PageId id) const { return m_pages[Index(id)].dialog; }
    const PageHandle& Handle(PageId id) const { return m_pages[Index(id)]; }
    bool TokenReady() const { return m_tokenReady; }
    const TokenWatcher& Watcher() const { return m_watcher; }
    const QFont& TitleFont() const { return m_titleFont; }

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
    void ShowPage(std::optional<PageId> id, bool show);
    void OnTokenPresent();
    void OnTokenGone();
    void Shutdown();

    Options m_options;
    QIcon m_icon;
    CBitmapPicture* m_banner = nullptr;
    QTreeWidgetItem* m_certificatesItem = nullptr;
    QTreeWidgetItem* m_aboutItem = nullptr;
    bool m_tokenReady = false; // written on the user-interface thread only; the watcher posts
    std::array<PageHandle, kPageCreationOrder.size()> m_pages;
    TokenContext m_watcherContext;
    CDirTreeCtrl* m_tree = nullptr;
    QLabel* m_pageArea = nullptr;
    TokenWatcher m_watcher;
    QFont m_titleFont;
    bool m_shutDown = false;
    bool m_painted = false;
};
