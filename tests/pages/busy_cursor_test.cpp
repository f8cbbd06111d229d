// The wait cursor over the token calls that check a PIN: each page's command runs them under it, the
// wrong-PIN path too, and the cursor is back once the command is done.
#include "pages/certificates_page.h"
#include "pages/change_pin_page.h"
#include "pages/init_token_page.h"
#include "pages/reset_pin_page.h"
#include "tests/pages/page_fixture.h"

#include <QCursor>
#include <QGuiApplication>
#include <QThread>
#include <mutex>
#include <set>

namespace {

// The entries the middleware was called at while the wait cursor was up, seen from the wrapper's hook.
// Only the user-interface thread may look at the cursor: calls from any other thread are left out.
std::mutex g_mutex;
std::set<std::string> g_busyEntries;
std::set<std::string> g_idleEntries;

void NoteCursor(const char* entry) {
    if (QGuiApplication::instance() == nullptr ||
        QGuiApplication::instance()->thread() != QThread::currentThread()) {
        return;
    }
    const QCursor* cursor = QGuiApplication::overrideCursor();
    const std::lock_guard<std::mutex> lock(g_mutex);
    (cursor != nullptr && cursor->shape() == Qt::WaitCursor ? g_busyEntries : g_idleEntries).insert(entry);
}

class BusyCursorTest : public pagetest::PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        CreateToken();
        wrap.setHooks(&NoteCursor, nullptr);
        g_busyEntries.clear();
        g_idleEntries.clear();
    }
    void TearDown() override { wrap.setHooks(nullptr, nullptr); }
};

TEST_F(BusyCursorTest, PinCallsRunUnderTheWaitCursor) {
    const struct {
        const char* what;
        std::function<CTemplateDialog*()> make; // the page, its fields filled in
        int accept;
        const char* pinEntry; // the call that pays the PIN's cost
    } kCases[] = {
        {"a wrong PIN at the certificates page's login",
         [&] {
             auto* page = CreatePage<CCertificates>();
             ShowPage(page);
             Type(page, 130, "000000");
             return page;
         },
         123, "C_Login"},
        {"a PIN change",
         [&] {
             auto* page = CreatePage<CPinCode>();
             ShowPage(page);
             Type(page, 120, pagetest::kUserPin);
             Type(page, 121, "975310");
             Type(page, 122, "975310");
             return page;
         },
         123, "C_SetPIN"},
        {"a PIN reset",
         [&] {
             auto* page = CreatePage<CResetPIN>();
             ShowPage(page);
             Type(page, 1081, pagetest::kSoPin);
             Type(page, 1082, "975310");
             Type(page, 1083, "975310");
             return page;
         },
         1, "C_InitPIN"},
        {"an initialisation",
         [&] {
             auto* page = CreatePage<CInitToken>();
             ShowPage(page);
             return page;
         },
         123, "E_InitToken"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        CTemplateDialog* page = c.make();
        g_busyEntries.clear();
        g_idleEntries.clear();
        ExpectBox([&] { Click(page, c.accept); });
        EXPECT_TRUE(g_busyEntries.contains(c.pinEntry));
        EXPECT_FALSE(g_idleEntries.contains(c.pinEntry));
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "the cursor is back";
        HidePage(page);
    }
}

} // namespace
