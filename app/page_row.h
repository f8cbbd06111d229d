// A row of the main window's page table (the table itself is in page_list.cpp): what the window needs
// to know of a page. page_row_checks.h holds each row to its class. Free of Qt, so that the checks can
// be compiled on a small table of their own.
#pragma once

#include "text/lang_keys.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

// The pages, in the order of the table's rows, which is the order the window creates them in. Each
// has exactly one row, at its own position.
enum class PageId {
    About,
    ChangePin,
    ChangeTokenName,
    Certificates,
    InitToken,
    ChangeSoPin,
    UnlockCode,
    ResetPin,
    TokenInfo,
};

// The text of a page's tree entry: a language key, or a fixed text where the language file has none.
class EntryText {
public:
    constexpr EntryText(LangKey key) : m_key(key) {}
    template <std::size_t N> constexpr EntryText(const char16_t (&fixed)[N]) : m_fixed(fixed, N - 1) {}

    constexpr std::optional<LangKey> Key() const { return m_key; }
    constexpr std::u16string_view FixedText() const { return m_fixed; }

private:
    std::optional<LangKey> m_key;
    std::u16string_view m_fixed;
};

// Where an entry stands in the tree.
enum class TreeBranch {
    ManageToken, // under the heading (the key-1 entry) that opens the tree
    TopLevel,    // beside the heading, in bold like it
};

struct TreeEntry {
    TreeBranch branch = TreeBranch::ManageToken;
    // The entry's place among the entries of its branch, from 1. The places are those of the tree
    // with every entry in it: an entry left out leaves a gap.
    int position = 0;
    int image = 0; // an index into the tree's image list
    // Only with the all-pages option (the pages the standard tree does not reach).
    bool allPagesOnly = false;
};

struct PageRow {
    PageId id;
    EntryText text;
    TreeEntry tree;
    // The frame controls that the window gives its bold title font; 0 ends the list.
    std::array<int, 2> titleFrames{};
    // The class has m_tokenChanged: set when the page changed the token, so the window logs the login
    // view page out before showing it again.
    bool changesToken = false;
    // The class has ResetToLoginView() and OnExit(), which the window calls when the token goes and
    // when another page changed the token.
    bool loginView = false;
    // The class has FinishWork(), which waits for work the page runs on a thread of its own; the
    // window calls it before it finalises the middleware.
    bool workToFinish = false;
};
