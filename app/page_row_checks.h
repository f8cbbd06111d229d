// The checks that hold each row of a page table to its class. A row names what the window asks of its
// page; the checks stop the build when the class lacks one of those members, or has one that its row
// leaves out, so a renamed member cannot drop out of the window's wiring unnoticed. Kept out of the
// headers that moc reads, which cannot parse concepts.
#pragma once

#include "app/page_row.h"

#include <concepts>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

// What the flags of a row stand for in its class.
template <class Page>
concept HasTokenChangedFlag = requires(Page& page) {
    { page.m_tokenChanged } -> std::same_as<std::uint32_t&>;
};
template <class Page>
concept HasLoginView = requires(Page& page) {
    page.ResetToLoginView();
    page.OnExit();
};
template <class Page>
concept HasWorkToFinish = requires(Page& page) {
    page.FinishWork();
};

// A row together with its page's class.
template <class Page> struct ClassRow {
    using Class = Page;
    PageRow row;
};

template <class Page> constexpr ClassRow<Page> Row(const PageRow& row) {
    return {row};
}

// Row I of `table` (a tuple of ClassRow). Using it checks that the row and its class agree.
template <const auto& table, std::size_t I> struct TableRow {
    using Class = typename std::tuple_element_t<I, std::remove_cvref_t<decltype(table)>>::Class;
    static constexpr const PageRow& row = std::get<I>(table).row;

    static_assert(row.changesToken == HasTokenChangedFlag<Class>,
                  "page table: a row says changesToken exactly when its class has std::uint32_t "
                  "m_tokenChanged");
    static_assert(row.loginView == HasLoginView<Class>,
                  "page table: a row says loginView exactly when its class has ResetToLoginView() and "
                  "OnExit()");
    static_assert(row.workToFinish == HasWorkToFinish<Class>,
                  "page table: a row says workToFinish exactly when its class has FinishWork()");
};

namespace page_table_detail {

template <std::size_t N> constexpr bool IdsInOrder(const std::array<PageRow, N>& rows) {
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(rows[i].id) != i) {
            return false;
        }
    }
    return true;
}

template <std::size_t N> constexpr bool TreePlacesDistinct(const std::array<PageRow, N>& rows) {
    for (std::size_t i = 0; i < N; ++i) {
        if (rows[i].tree.position < 1) {
            return false;
        }
        for (std::size_t j = i + 1; j < N; ++j) {
            if (rows[i].tree.branch == rows[j].tree.branch &&
                rows[i].tree.position == rows[j].tree.position) {
                return false;
            }
        }
    }
    return true;
}

} // namespace page_table_detail

// The rows of `table` without their classes, after checking every row against its class and the
// table as a whole.
template <const auto& table> consteval auto CheckedRows() {
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(table)>>;
    constexpr std::array<PageRow, n> rows = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<PageRow, n>{TableRow<table, I>::row...};
    }
    (std::make_index_sequence<n>{});
    static_assert(page_table_detail::IdsInOrder(rows),
                  "page table: row i is the row of PageId i, in the order of the enum");
    static_assert(page_table_detail::TreePlacesDistinct(rows),
                  "page table: each entry has a tree position of its own in its branch, from 1");
    return rows;
}
