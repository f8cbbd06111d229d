// Not built: tests/app/CMakeLists.txt compiles this file once for each PAGE_ROW_CASE. Case 0 is a table
// whose rows match their classes and must compile; every other case is a table with one fault, which
// must stop the build with the message of its check.
#include "app/page_row_checks.h"

namespace {

struct PlainPage {};

struct TokenChangingPage {
    std::uint32_t m_tokenChanged = 0;
};

struct LoginViewPage {
    void ResetToLoginView() {}
    void OnExit() {}
    void FinishWork() {}
};

// OnExit renamed: the login view is gone.
struct RenamedExitPage {
    void ResetToLoginView() {}
    void LogOut() {}
};

// A flag of another type than the window reads.
struct WideFlagPage {
    std::uint64_t m_tokenChanged = 0;
};

constexpr TreeEntry At(int position) {
    return {.branch = TreeBranch::ManageToken, .position = position};
}

#ifndef PAGE_ROW_CASE
#error PAGE_ROW_CASE names the case to compile
#elif PAGE_ROW_CASE == 0
constexpr std::tuple kTable{
    Row<PlainPage>({.id = PageId::About, .text = LangKey::kAboutEntry, .tree = At(1)}),
    Row<TokenChangingPage>({.id = PageId::ChangePin, .text = u"fixed", .tree = At(2), .changesToken = true}),
    Row<LoginViewPage>({.id = PageId::ChangeTokenName,
                        .text = LangKey::kChangeTokenNameEntry,
                        .tree = {.branch = TreeBranch::TopLevel, .position = 1},
                        .loginView = true,
                        .workToFinish = true}),
};
#elif PAGE_ROW_CASE == 1 // the row says changesToken, the class has no flag
constexpr std::tuple kTable{
    Row<PlainPage>({.id = PageId::About, .text = LangKey::kAboutEntry, .tree = At(1), .changesToken = true}),
};
#elif PAGE_ROW_CASE == 2 // the class has the flag, the row leaves it out
constexpr std::tuple kTable{
    Row<TokenChangingPage>({.id = PageId::About, .text = LangKey::kAboutEntry, .tree = At(1)}),
};
#elif PAGE_ROW_CASE == 3 // the flag is not the 32-bit one the window reads
constexpr std::tuple kTable{
    Row<WideFlagPage>(
        {.id = PageId::About, .text = LangKey::kAboutEntry, .tree = At(1), .changesToken = true}),
};
#elif PAGE_ROW_CASE == 4 // the row says loginView, the class renamed OnExit
constexpr std::tuple kTable{
    Row<RenamedExitPage>(
        {.id = PageId::About, .text = LangKey::kAboutEntry, .tree = At(1), .loginView = true}),
};
#elif PAGE_ROW_CASE == 5 // the row says workToFinish, the class has nothing to wait for
constexpr std::tuple kTable{
    Row<PlainPage>({.id = PageId::About, .text = LangKey::kAboutEntry, .tree = At(1), .workToFinish = true}),
};
#elif PAGE_ROW_CASE == 6 // the rows are not in the order of their ids
constexpr std::tuple kTable{
    Row<PlainPage>({.id = PageId::ChangePin, .text = LangKey::kChangePinEntry, .tree = At(1)}),
    Row<PlainPage>({.id = PageId::About, .text = LangKey::kAboutEntry, .tree = At(2)}),
};
#elif PAGE_ROW_CASE == 7 // two entries at one place of the tree
constexpr std::tuple kTable{
    Row<PlainPage>({.id = PageId::About, .text = LangKey::kAboutEntry, .tree = At(1)}),
    Row<PlainPage>({.id = PageId::ChangePin, .text = LangKey::kChangePinEntry, .tree = At(1)}),
};
#endif

[[maybe_unused]] constexpr auto kRows = CheckedRows<kTable>();

} // namespace
