// The desktop window: a GTK window holding a WebKit view that shows the embedded page from
// velmora://app/, with `__SHELL__` injected and every call handed to the program's command handler on the
// main thread.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"
#include "shell/app_context.h"
#include "shell/page_call.h"

namespace velmora::shell {

inline constexpr const char* kAppScheme = "velmora";
inline constexpr const char* kAppOrigin = "velmora://app/";

struct ShellSetup {
    CommandHandler commands;
    // Runs when the user closes the window, before the process ends with exit code 0.
    std::function<void()> before_exit;
    // Test builds: a script run in the page after the page's own (tests of the real window).
    std::string test_page_script;
};

// Opens window `main` and runs the event loop on the calling thread until the window is closed (then
// the process ends). Returns only when the shell cannot be built, with the reason.
Status run_webview_shell(const AppContext& ctx, ShellSetup setup);

// Whether a navigation of the window may go to this address: only the embedded page.
bool navigation_allowed(std::string_view uri);

}  // namespace velmora::shell
