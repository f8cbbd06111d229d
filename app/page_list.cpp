// The pages wired into the main window. Adding a page is one line in CreatePage (and its #include).
#include "app/page_list.h"

#include "app/about_page.h"
#include "pages/certificates_page.h"
#include "pages/change_pin_page.h"
#include "pages/change_so_pin_page.h"
#include "pages/change_token_name_page.h"
#include "pages/gen_uc_page.h"
#include "pages/init_token_page.h"
#include "pages/reset_pin_page.h"
#include "pages/token_info_page.h"

namespace {

// What the window may ask of a page, found from its class.
template <class Page> PageHandle Make(QWidget* pageArea) {
    auto* page = new Page(pageArea);
    page->hide();
    PageHandle handle;
    handle.dialog = page;
    if constexpr (requires { page->m_tokenChanged; }) {
        handle.tokenChanged = &page->m_tokenChanged;
    }
    if constexpr (requires {
                      page->ResetToLoginView();
                      page->OnExit();
                  }) {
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
    }
    if constexpr (requires { page->FinishKeyRequest(); }) {
        QPointer<Page> guarded(page);
        handle.finishWork = [guarded] {
            if (guarded) {
                guarded->FinishKeyRequest();
            }
        };
    }
    return handle;
}

} // namespace

PageHandle CreatePage(PageId id, QWidget* pageArea) {
    switch (id) {
    case PageId::About:
        return Make<CAbout>(pageArea);
    case PageId::ChangePin:
        return Make<CPinCode>(pageArea);
    case PageId::ChangeTokenName:
        return Make<CChangeTokenName>(pageArea);
    case PageId::InitToken:
        return Make<CInitToken>(pageArea);
    case PageId::ChangeSoPin:
        return Make<CChangeSOPIN>(pageArea);
    case PageId::UnlockCode:
        return Make<CGenUC>(pageArea);
    case PageId::ResetPin:
        return Make<CResetPIN>(pageArea);
    case PageId::TokenInfo:
        return Make<CTokenInfo>(pageArea);
    case PageId::Certificates:
        return Make<CCertificates>(pageArea);
    }
    return {};
}

std::span<const int> TitleFrames(PageId id) {
    static constexpr int kChangePin[] = {1042};
    static constexpr int kChangeTokenName[] = {1038, 1018};
    static constexpr int kCertificates[] = {1048};
    static constexpr int kInitToken[] = {1002};
    static constexpr int kChangeSoPin[] = {1003};
    static constexpr int kUnlockCode[] = {1005};
    static constexpr int kResetPin[] = {1077};
    static constexpr int kTokenInfo[] = {1043};
    switch (id) {
    case PageId::About:
        return {};
    case PageId::ChangePin:
        return kChangePin;
    case PageId::ChangeTokenName:
        return kChangeTokenName;
    case PageId::Certificates:
        return kCertificates;
    case PageId::InitToken:
        return kInitToken;
    case PageId::ChangeSoPin:
        return kChangeSoPin;
    case PageId::UnlockCode:
        return kUnlockCode;
    case PageId::ResetPin:
        return kResetPin;
    case PageId::TokenInfo:
        return kTokenInfo;
    }
    return {};
}
