// CCertificates: the certificates page (template 126). In its login view it asks for the user PIN and
// logs in; in its logged-in view it shows the token's key containers as a tree (one group per
// certificate, one per container holding keys but no certificate; under each its container item, and
// under that the certificate and key leaves), opens a certificate in the viewer and logs out. The
// tree's context menu installs a certificate file, imports a PFX/P12 file, deletes the selected
// certificate, key or whole group after a question that names it, and generates a key pair on the token
// with a certificate request. A right click selects the item under the pointer before the menu opens;
// every rebuild of the tree leaves nothing selected, so a command never acts on an item the tree no
// longer highlights.
//
// The tree follows the token: when the window becomes active again, a logged-in page compares the
// token's objects with those the tree was built from and rebuilds it when they differ, so objects that
// another program added or removed meanwhile show.
//
// The key generation, the PFX import and the certificate installation each run on a worker thread while a
// busy indicator keeps the window modal and painted; the worker's end comes back to the page as a queued
// call, which shows the outcome. The worker works on sessions of its own, never on the page's. The page
// waits for the worker before it goes (FinishWork), and the main window calls FinishWork before it
// finalises the middleware.
//
// A login binds the token it was made on (BindToken, token/context.h) until the page logs out; every
// command first checks that the page's session is still open on that token (LoginHolds), and goes back to
// the login view with a message when it is not, so a token swapped or plugged in again gets nothing.
//
// The page knows what a tree item is only by its text: a leaf's text is that of key 13, 14 or 15.
// The main window calls ResetToLoginView (after creating its pages and, posted to this thread, when
// the token goes) and OnExit (before showing the page after another page changed the token).
#pragma once

#include "pages/entry_fields.h"
#include "pages/page_texts.h"
#include "pages/pfx_password_dialog.h"
#include "pages/token_page.h"
#include "token/container_objects.h"
#include "token/context.h"

#include <QPoint>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CColorEdit;
class CDirTreeCtrl;
class QAction;
class QGroupBox;
class QLabel;
class QMenu;
class QProgressDialog;
class QPushButton;
class QTreeWidgetItem;
struct KeyRequest;

// The PIN of the page's last successful login, which the PFX import presents to the token. Wiped when
// it is replaced and when the process ends.
extern SecureText g_loginPin;
// The container text of the selected tree item; empty while nothing is selected.
extern std::u16string g_selectedContainer;

class CCertificates : public CTokenPage {
    Q_OBJECT
public:
    explicit CCertificates(QWidget* parent);
    // Waits for a worker still running.
    ~CCertificates() override;

    // m_selectedKind values.
    static constexpr int kCertificateLeaf = 0;
    static constexpr int kPrivateKeyLeaf = 1;
    static constexpr int kPublicKeyLeaf = 2;
    static constexpr int kGroupOrContainer = 10;

    // Menu commands of the tree's context menu, in menu order.
    static constexpr int kInstallCommand = 137;
    static constexpr int kImportPfxCommand = 1072;
    static constexpr int kDeleteCommand = 1073;
    static constexpr int kKeyRequestCommand = 1077;

    // The login view without logging out: the tree keeps its items and m_loggedIn its value.
    void ResetToLoginView();
    // Empties the tree, logs out, unbinds the token (BindToken) and shows the login view (button 133).
    void OnExit();
    // Reads the token again into the certificate table and rebuilds the tree from it, with nothing
    // selected. A caller acting for the user asks LoginHolds first.
    void BuildCertificateTree();
    // True when the page's login still stands for the token present: the token it was made on is bound,
    // and the page's session is open on it (CheckBoundToken). Otherwise the page goes back to its login
    // view (OnExit) and, when `tell`, says the token was changed. Every command asks this before it
    // touches the token.
    bool LoginHolds(bool tell = true);
    // True from the start of a worker's job until its outcome has been shown.
    bool WorkRunning() const { return m_job != nullptr; }
    // Blocks until a running worker has ended; its outcome is then left unshown.
    void FinishWork();

    // 1 after a successful login, 0 at first and after OnExit.
    int m_loggedIn = 0;
    int m_selectedKind = kGroupOrContainer;
    // The container whose certificates OnView shows; set by clicks, not by keyboard moves.
    std::u16string m_viewContainer;

    CDirTreeCtrl* Tree() const { return m_tree; }
    // The PFX password dialog, made the first time it is asked for: most runs import nothing.
    CCPasswordPFX* PfxPasswordDialog();
    const SecureText& PfxPassword() const { return m_pfxPassword; }

    // For tests: while set, the context menu is handed to `hook` with the screen point it would open
    // at, instead of running; the hook returns the chosen action or null.
    using MenuHook = std::function<QAction*(QMenu& menu, const QPoint& at)>;
    static void SetContextMenuHookForTests(MenuHook hook);
    // For tests: while set, every worker runs `hook` on its thread before its job, so a test can hold
    // the job and look at the page meanwhile.
    static void SetWorkerHookForTests(std::function<void()> hook);

public slots:
    void OnAccept();
    void OnClearPin();
    void OnView();
    void OnInstallCertificate();
    void OnImportPfx();
    void OnDeleteObject();
    void OnGenerateKeyRequest();
    // Rebuilds the tree when the token's objects are no longer those it shows. Only while logged in and
    // shown, and never while a worker, a command, a question or a dialog is under way.
    void FollowToken();

protected:
    // Enter runs OnAccept while the PIN field is shown, and nothing otherwise.
    void OnOK() override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void ShowLoginView();
    void ShowLoggedInView();
    QTreeWidgetItem* SelectedItem() const;
    void OnTreeSelChanged(QTreeWidgetItem* selected);
    void OnTreeClick();
    void OnTreeDblClk();
    // Forgets the selection: no container for the commands, Xem disabled.
    void ClearSelection();
    // Selects the item at a point on the screen, as a click there would; nothing when no item is there.
    void SelectItemAt(const QPoint& globalPos);
    // Asks whether the selected `item` of `kind` is to go; true for Yes.
    bool ConfirmDelete(const QTreeWidgetItem* item, int kind);
    bool MayFollowToken() const;
    // The container text that a selection of `item` stands for, and the kind of item it is.
    std::u16string ContainerOf(const QTreeWidgetItem* item, int& kind) const;
    void RunContextMenu(const QPoint& at);
    // Starts the worker for `request`.
    void StartKeyRequest(KeyRequest request);
    // Shows the busy indicator and runs `work` on a worker thread; `done` runs on this thread once the
    // worker has ended, unless FinishWork came first. What the two share they hold themselves.
    void StartWork(const QString& title, const QString& text, std::function<void()> work,
                   std::function<void()> done);
    // The worker's end, on this thread.
    void OnWorkDone();
    // The tree after a worker's job, when the login still holds; otherwise the login view, quietly.
    void RebuildAfterWork();

    TokenContext m_context;
    QLabel* m_title;
    QLabel* m_pinLabel;
    CDirTreeCtrl* m_tree;
    QTreeWidgetItem* m_rootItem = nullptr;
    QTreeWidgetItem* m_containerItem = nullptr;
    QGroupBox* m_frame;
    CColorEdit* m_pin;
    QPushButton* m_accept;
    QPushButton* m_clear;
    QPushButton* m_view;
    QPushButton* m_exit;
    PageFonts m_fonts;
    SecureText m_pfxPassword;
    CCPasswordPFX* m_pfxDialog = nullptr;
    struct WorkerJob;
    std::unique_ptr<WorkerJob> m_job;
    QPointer<QProgressDialog> m_busy;
    // The token objects the tree was built from (see FollowToken); nothing when they could not be read.
    std::optional<std::vector<CK_OBJECT_HANDLE>> m_shownObjects;
    // Those objects as the container check read them: which private keys the viewer finds for a
    // certificate. Empty when the token could not be read whole.
    std::vector<ContainerObject> m_containerObjects;
    // True while the context menu or one of its commands runs.
    bool m_inCommand = false;
};
