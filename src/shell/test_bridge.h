// Test builds only: serves the embedded page and the injected `__SHELL__` over HTTP on 127.0.0.1, so a
// browser driven by the page tests talks to the real program. The address holds a random token made
// for each launch (http://127.0.0.1:PORT/TOKEN/index.html); a request without it, or whose Host header is
// not that address, is refused. Every call runs through the command handler on the main thread.
#pragma once

#include <string>

#include "common/result.h"
#include "shell/app_context.h"
#include "shell/page_call.h"

namespace velmora::shell {

// Starts the bridge, writes its address into url_file (mode 0600) and runs the main loop on the calling
// thread for the life of the process. Returns only when the bridge cannot start.
Status run_test_bridge(const AppContext& ctx, CommandHandler commands, const std::string& url_file);

}  // namespace velmora::shell
