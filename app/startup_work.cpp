#include "app/startup_work.h"

#include "text/lang_text.h"
#include "widgets/fonts.h"

StartUpWork::StartUpWork() : m_boundAnswer(m_bound.get_future()) {
    m_token = std::thread([this] {
        m_bound.set_value(LoadMiddleware(m_context));
        LoadLangText();
    });
    // Made last: on Linux the thread made last commonly starts at once, on its maker's core, while the one
    // before it waits for the other core to wake; and the font configuration is what the window waits
    // for longest.
    m_fonts = std::thread([] { LoadFontConfiguration(); });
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
