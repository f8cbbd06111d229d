// The pages of the main window: which class stands for each, and what the window may ask of it.
// page_list.cpp is the one place where a page is wired in.
#pragma once

#include "widgets/template_dialog.h"

#include <QPointer>
#include <array>
#include <cstdint>
#include <functional>
#include <span>

enum class PageId {
    About,           // CAbout, 138
    ChangePin,       // CPinCode, 115
    ChangeTokenName, // CChangeTokenName, 1012
    Certificates,    // CCertificates, 126
    InitToken,       // CInitToken, 1059
    ChangeSoPin,     // CChangeSOPIN, 1071
    UnlockCode,      // CGenUC, 1051
    ResetPin,        // CResetPIN, 1084
    TokenInfo,       // CTokenInfo, 132
};

// The order in which the window creates its pages.
inline constexpr std::array kPageCreationOrder{
    PageId::About,       PageId::ChangePin,  PageId::ChangeTokenName, PageId::Certificates, PageId::InitToken,
    PageId::ChangeSoPin, PageId::UnlockCode, PageId::ResetPin,        PageId::TokenInfo,
};

// A created page, or an empty one for a page that is not built yet (its entry then shows an empty
// page area).
struct PageHandle {
    QPointer<CTemplateDialog> dialog;
    // The page's m_tokenChanged, for the pages that have one. Valid while `dialog` is.
    std::uint32_t* tokenChanged = nullptr;
    // The certificates page's two operations; empty for the other pages.
    std::function<void()> resetToLoginView;
    std::function<void()> onExit;
    // Waits for work a page runs on a thread of its own (the certificates page's key generation).
    std::function<void()> finishWork;

    explicit operator bool() const { return !dialog.isNull(); }
};

// Creates page `id` as a hidden child of `pageArea`.
PageHandle CreatePage(PageId id, QWidget* pageArea);

// The title frame controls of a page, which the window gives its bold title font.
std::span<const int> TitleFrames(PageId id);
