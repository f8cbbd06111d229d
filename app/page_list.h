// The pages of the main window. The page table in page_list.cpp has one row per page: its class, its
// tree entry, its title frames and what the window may ask of it. The window creates, places and
// wires its pages and builds its tree from the table alone, so adding a page is its class, its
// PageId (page_row.h) and its row.
#pragma once

#include "app/page_row.h"
#include "widgets/template_dialog.h"

#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <span>

// The table's rows without their classes, in creation order: row i is the row of PageId i.
std::span<const PageRow> PageTable();
const PageRow& RowOf(PageId id);

// The name of the page's class, for messages.
const char* PageClassName(PageId id);

// The text of a row's tree entry, looked up now.
QString EntryTextNow(const PageRow& row);

// The title frame controls of a page, which the window gives its bold title font.
std::span<const int> TitleFrames(PageId id);

// A created page, or an empty one for a page that is not built yet (its entry then shows an empty
// page area).
struct PageHandle {
    QPointer<CTemplateDialog> dialog;
    // The page's m_tokenChanged, for the rows that say changesToken. Valid while `dialog` is.
    std::uint32_t* tokenChanged = nullptr;
    // The page's ResetToLoginView and OnExit, for the rows that say loginView; empty otherwise.
    std::function<void()> resetToLoginView;
    std::function<void()> onExit;
    // The page's FollowToken, for the same rows: the token is the same, its objects may not be.
    std::function<void()> followToken;
    // The page's FinishWork, for the rows that say workToFinish; empty otherwise.
    std::function<void()> finishWork;

    explicit operator bool() const { return !dialog.isNull(); }
};

// Creates page `id` as a hidden child of `pageArea`.
PageHandle CreatePage(PageId id, QWidget* pageArea);
