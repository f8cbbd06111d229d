// The page table: the one place where a page is wired into the main window.
#include "app/page_list.h"

#include "app/about_page.h"
#include "app/page_row_checks.h"
#include "pages/certificates_page.h"
#include "pages/change_pin_page.h"
#include "pages/change_so_pin_page.h"
#include "pages/change_token_name_page.h"
#include "pages/gen_uc_page.h"
#include "pages/init_token_page.h"
#include "pages/reset_pin_page.h"
#include "pages/token_info_page.h"
#include "text/lang_text.h"

#include <algorithm>

namespace {

using enum TreeBranch;

// One row per page, in creation order. Tree images: 1 the pencil, 2 the padlock in circling arrows,
// 3 the crossing arrows, 4 the padlock, 5 the figure with a key, 6 the bending arrow, 7 the
// certificate, 9 the letter i.
constexpr std::tuple kPageTable{
    Row<CAbout>({
        .id = PageId::About,
        .text = LangKey::kAboutEntry,
        .tree = {.branch = TopLevel, .position = 2, .image = 9},
    }),
    Row<CPinCode>({
        .id = PageId::ChangePin,
        .text = LangKey::kChangePinEntry,
        .tree = {.branch = ManageToken, .position = 1, .image = 2},
        .titleFrames = {1042},
        .changesToken = true,
    }),
    Row<CChangeTokenName>({
        .id = PageId::ChangeTokenName,
        .text = LangKey::kChangeTokenNameEntry,
        .tree = {.branch = ManageToken, .position = 4, .image = 1, .allPagesOnly = true},
        .titleFrames = {1038, 1018},
        .changesToken = true,
    }),
    Row<CCertificates>({
        .id = PageId::Certificates,
        .text = LangKey::kCertificatesEntry,
        .tree = {.branch = TopLevel, .position = 1, .image = 7},
        .titleFrames = {1048},
        .loginView = true,
        .workToFinish = true,
    }),
    Row<CInitToken>({
        .id = PageId::InitToken,
        .text = LangKey::kInitTokenEntry,
        .tree = {.branch = ManageToken, .position = 7, .image = 6},
        .titleFrames = {1002},
        .changesToken = true,
    }),
    Row<CChangeSOPIN>({
        .id = PageId::ChangeSoPin,
        .text = LangKey::kChangeSoPinEntry,
        .tree = {.branch = ManageToken, .position = 3, .image = 5},
        .titleFrames = {1003},
    }),
    Row<CGenUC>({
        .id = PageId::UnlockCode,
        .text = LangKey::kUnlockCodeEntry,
        .tree = {.branch = ManageToken, .position = 5, .image = 3, .allPagesOnly = true},
        .titleFrames = {1005},
    }),
    Row<CResetPIN>({
        .id = PageId::ResetPin,
        .text = LangKey::kResetPinEntry,
        .tree = {.branch = ManageToken, .position = 2, .image = 4},
        .titleFrames = {1077},
    }),
    Row<CTokenInfo>({
        .id = PageId::TokenInfo,
        .text = LangKey::kTokenInfoEntry,
        .tree = {.branch = ManageToken, .position = 6, .image = 9, .allPagesOnly = true},
        .titleFrames = {1043},
    }),
};

constexpr auto kRows = CheckedRows<kPageTable>();

// What the window may ask of a page: what its row says, each member known to be there.
template <std::size_t I> PageHandle Make(QWidget* pageArea) {
    using This = TableRow<kPageTable, I>;
    using Page = typename This::Class;
    auto* page = new Page(pageArea);
    page->hide();
    PageHandle handle;
    handle.dialog = page;
    if constexpr (This::row.changesToken) {
        handle.tokenChanged = &page->m_tokenChanged;
    }
    if constexpr (This::row.loginView) {
        QPointer<Page> guarded(page);
        handle.resetToLoginView = [guarded] {
            if (guarded) {
                guarded->ResetToLoginView();
            }
        };
        handle.onExit = [guarded] {
            if (guarded) {
                guarded->OnExit();
            }
        };
        handle.followToken = [guarded] {
            if (guarded) {
                guarded->FollowToken();
            }
        };
    }
    if constexpr (This::row.workToFinish) {
        QPointer<Page> guarded(page);
        handle.finishWork = [guarded] {
            if (guarded) {
                guarded->FinishWork();
            }
        };
    }
    return handle;
}

template <std::size_t... I> constexpr auto Makers(std::index_sequence<I...>) {
    return std::array<PageHandle (*)(QWidget*), sizeof...(I)>{&Make<I>...};
}
constexpr auto kMakers = Makers(std::make_index_sequence<kRows.size()>{});

template <std::size_t... I> auto MetaObjects(std::index_sequence<I...>) {
    return std::array<const QMetaObject*, sizeof...(I)>{&TableRow<kPageTable, I>::Class::staticMetaObject...};
}

std::size_t Index(PageId id) {
    return static_cast<std::size_t>(id);
}

} // namespace

std::span<const PageRow> PageTable() {
    return kRows;
}

const PageRow& RowOf(PageId id) {
    return kRows.at(Index(id));
}

const char* PageClassName(PageId id) {
    static const auto kMetaObjects = MetaObjects(std::make_index_sequence<kRows.size()>{});
    return kMetaObjects.at(Index(id))->className();
}

QString EntryTextNow(const PageRow& row) {
    if (const std::optional<LangKey> key = row.text.Key()) {
        return QString::fromStdU16String(LangText(*key));
    }
    const std::u16string_view fixed = row.text.FixedText();
    return QString::fromUtf16(fixed.data(), static_cast<qsizetype>(fixed.size()));
}

std::span<const int> TitleFrames(PageId id) {
    const std::array<int, 2>& frames = RowOf(id).titleFrames;
    const auto end = std::find(frames.begin(), frames.end(), 0);
    return {frames.data(), static_cast<std::size_t>(end - frames.begin())};
}

PageHandle CreatePage(PageId id, QWidget* pageArea) {
    return kMakers.at(Index(id))(pageArea);
}
