// The program from its entry to the running window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora {

struct LaunchOptions {
    // Test builds: serve the page to a browser on 127.0.0.1 instead of opening the window; the bridge's
    // address is written into this file.
    std::optional<std::string> test_bridge_url_file;
    // Test builds: a script file run in the window's page after the page's own script.
    std::optional<std::string> test_page_script_file;
};

Result<LaunchOptions> parse_launch_options(int argc, char** argv);

// Sets up logging, then runs the application. Does not return while the window is open.
int app_main(int argc, char** argv);

// Builds the shared states and threads, the application context and the shell, and runs the event loop
// on the calling thread. Returns only through a fatal error.
[[noreturn]] void run_application(const LaunchOptions& options);

// A start-up failure the program cannot run without: the message on standard error, exit code 101.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace velmora
