/*
 * Takes the process from its entry to the shell's event loop. app_main prepares Xlib and logging,
 * lets the installer step run, parses the options, runs the start-up step and hands over to
 * run_application. That builds the shared states, starts the push listener, gets the application
 * context from a helper thread and runs the shell, whose commands come back through
 * command_handler to the dispatcher. run_application has no normal return; when the shell ends, it
 * leaves through fatal_error.
 */
#include "core/app_main.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/log.h"
#include "core/builtin_commands.h"
#include "core/dispatcher.h"
#include "core/recording_on_close.h"
#include "core/startup.h"
#include "core/update_commands.h"
#include "platform/x11/xlib_threads.h"
#include "shell/app_context.h"
#include "shell/webview_shell.h"
#ifdef VELMORA_TEST_BRIDGE
#include "shell/test_bridge.h"
#endif

namespace velmora {

namespace {

// 8 MiB, set explicitly so that the stack does not depend on the system's default for new threads.
constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

#ifdef __OPTIMIZE__
constexpr const char* kStartupBuildMode = kBuildModeLog;
#else
constexpr const char* kStartupBuildMode = "DEBUG";
#endif

// The application context is filled on a thread of its own with a large stack; the main thread waits.
std::unique_ptr<shell::AppContext> app_context_on_startup_thread(shell::AssetSet assets) {
    // The job lives on the waiting thread's stack, which is valid because the function joins the
    // thread before it leaves. The join also orders the write of ctx before the read below.
    struct Job {
        shell::AssetSet assets;
        std::unique_ptr<shell::AppContext> ctx;
    } job{assets, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextThreadStack);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* j = static_cast<Job*>(data);
            j->ctx = std::make_unique<shell::AppContext>(shell::app_context(j->assets));
            return nullptr;
        },
        &job);
    // The attributes matter only during pthread_create, so they can go whether or not it
    // succeeded.
    pthread_attr_destroy(&attr);
    // This check must precede the join, because thread holds no usable handle when creation
    // failed.
    if (rc != 0) fatal_error("Start-Thread für den App-Kontext konnte nicht erzeugt werden");
    pthread_join(thread, nullptr);
    if (!job.ctx) fatal_error("Start-Thread endete ohne App-Kontext");
    return std::move(job.ctx);
}

// The handler keeps a reference to the states, so they must outlive it. An empty answer from the
// dispatcher means an unknown name and becomes a failed reply; otherwise the command's own ok flag
// and text are passed on.
shell::CommandHandler command_handler(SharedStates& states) {
    return [&states](std::string_view name, const json::Value& args) -> shell::CommandReply {
        auto answer = dispatch_command(states, name, args);
        if (!answer) return {false, unknown_command_text(name)};
        return {answer->ok, std::move(answer->text)};
    };
}

}  // namespace

void fatal_error(std::string_view message) {
    // A string_view need not end in a zero byte, so the precision bounds what is printed.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    // _Exit skips destructors and atexit handlers, so threads still running do not lose static
    // objects under them. It need not flush streams either, hence the fflush before it.
    std::_Exit(101);
}

Result<LaunchOptions> parse_launch_options(int argc, char** argv) {
    LaunchOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
#ifdef VELMORA_TEST_BRIDGE
        // The prefix has 14 characters, so the size test demands a non-empty path; a bare
        // "--test-bridge=" ends as an unknown option. The next option works the same way with 19.
        if (arg.starts_with("--test-bridge=") && arg.size() > 14) {
            options.test_bridge_url_file = std::string(arg.substr(14));
            continue;
        }
        if (arg.starts_with("--test-page-script=") && arg.size() > 19) {
            options.test_page_script_file = std::string(arg.substr(19));
            continue;
        }
#endif
        return err("unbekannte Option: " + std::string(arg));
    }
    return options;
}

int app_main(int argc, char** argv) {
    // Plug-in editors use Xlib from their own thread: XInitThreads must be the process's first Xlib call,
    // before GTK opens its display.
    platform::x11::init_xlib_once();
    log::init_from_env();
    // A start only to install ends in the self-update service's installer step.
    update::run_installer_step(argc, argv);
    auto options = parse_launch_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "velmora-studio: %s\n", options.error().c_str());
        // Code 2 marks a rejected command line, distinct from the 101 of fatal_error.
        return 2;
    }
    // Only a command line the program accepts starts it, and only a start uses up the start-up hooks.
    update::run_startup_step(argc, argv, startup_hooks());
    run_application(*options);
}

void run_application(const LaunchOptions& options) {
    log::info(log::kLib, "Velmora Studio v{} — {}", kVersion, kStartupBuildMode);

    // Shared states live until the process ends; the shell and every command refer to them.
    auto* states = new SharedStates(build_shared_states());
    start_push_listener(*states);
    auto ctx = app_context_on_startup_thread(shell::embedded_asset_set());

#ifdef VELMORA_TEST_BRIDGE
    if (options.test_bridge_url_file) {
        auto ran = shell::run_test_bridge(*ctx, command_handler(*states), *options.test_bridge_url_file);
        fatal_error("error while running Velmora Studio: " +
                    (ran ? std::string("Test-Bridge beendet") : ran.error()));
    }
#else
    (void)options;
#endif

    // The close callback copies the pointer, not the states, so it acts on the same object as the
    // command handler.
    shell::ShellSetup setup{command_handler(*states), [states] { stop_recording_on_close(*states); }, {}};
#ifdef VELMORA_TEST_BRIDGE
    if (options.test_page_script_file) {
        std::ifstream in(*options.test_page_script_file, std::ios::binary);
        if (!in) fatal_error("Test-Skript nicht lesbar: " + *options.test_page_script_file);
        setup.test_page_script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
#endif
    auto ran = shell::run_webview_shell(*ctx, std::move(setup));
    // Even a shell that ends without an error arrives here, so the process then exits with code
    // 101 too.
    fatal_error("error while running Velmora Studio: " + (ran ? std::string("Shell beendet") : ran.error()));
}

}  // namespace velmora
