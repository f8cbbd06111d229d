// StartUpWork: what start-up needs before the window and can do without an application object, begun on
// threads of their own as the program starts, so that it runs beside the making of the application
// object instead of after it.
//
// Two threads: one loads the font configuration (LoadFontConfiguration), which the window's first
// measured font would otherwise wait for; the other binds the middleware on a context of start-up, as
// CTovrelApp::InitInstance checks it, then reads the language file (LoadLangText), as the window's
// first text would. None of it shows anything: InitInstance still decides on the middleware's answer
// before any window exists and says the same when it failed, and a text looked up before the file is
// read waits for it. The destructor waits for both threads.
#pragma once

#include "token/context.h"

#include <future>
#include <thread>

class StartUpWork {
public:
    StartUpWork();
    ~StartUpWork();
    StartUpWork(const StartUpWork&) = delete;
    StartUpWork& operator=(const StartUpWork&) = delete;

    // Whether LoadMiddleware bound the middleware; waits for the answer. The library stays loaded and
    // initialised, as with start-up's own binding.
    bool MiddlewareBound();
    // Waits until the font configuration is loaded. Run before the first font is measured: a font
    // measured while the configuration is still being read would have it read a second time.
    void AwaitFontConfiguration();

private:
    TokenContext m_context;
    std::promise<bool> m_bound;
    std::shared_future<bool> m_boundAnswer;
    std::thread m_fonts; // joined by AwaitFontConfiguration, else by the destructor
    std::thread m_token;
};
