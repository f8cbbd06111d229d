#include "app/startup_work.h"

#include "text/lang_text.h"
#include "widgets/fonts.h"

StartUpWork::StartUpWork() : m_boundAnswer(m_bound.get_future()) {
    m_fonts = std::thread([] { LoadFontConfiguration(); });
    m_token = std::thread([this] {
        m_bound.set_value(LoadMiddleware(m_context));
        LoadLangText();
    });
}

StartUpWork::~StartUpWork() {
    AwaitFontConfiguration();
    m_token.join();
}

void StartUpWork::AwaitFontConfiguration() {
    if (m_fonts.joinable()) {
        m_fonts.join();
    }
}

bool StartUpWork::MiddlewareBound() {
    return m_boundAnswer.get();
}
