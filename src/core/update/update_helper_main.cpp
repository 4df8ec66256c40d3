// velmora-update-helper: finishes an update once the program has ended.
//
//   velmora-update-helper --pid PID --root APP_DIR --version VERSION [--lock-fd FD] [--remove-self]
//                         -- PROGRAM_ARGS...
//
// Holds the installation lock (install_lock.h; handed over by the program as FD, else taken here), waits
// for PID to end, records VERSION with its after-update mark ahead of the switch, points APP_DIR/current
// at VERSION (a new link renamed over the old one) and starts APP_DIR/current/bin/velmora-studio with the
// program's arguments; the lock goes with that start. When `current` names VERSION (or a newer one)
// already, another copy of the program applied the update: state and hook are that update's, and the
// helper only starts the program. When the switch fails, `current` still names the old version, the old state
// is put back and the old version is started instead. Ended at any point, the helper leaves `current` naming
// one complete version, and the next start settles the state to it (install_layout.h).
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/update/install_layout.h"
#include "core/update/install_lock.h"
#include "core/update/release_feed.h"

using namespace velmora::update;

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(120);

void say(const std::string& text) { std::fprintf(stderr, "velmora-update-helper: %s\n", text.c_str()); }

// A process that has ended but was not yet reaped by its parent counts as ended.
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
           line[close + 2] == 'X';
}

bool wait_for_end(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            if (::poll(&p, 1, 200) > 0) {
                ::close(pidfd);
                return true;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (has_ended(pid)) {
            if (pidfd >= 0) ::close(pidfd);
            return true;
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return false;
}

#ifdef VELMORA_UPDATE_HELPER_TEST_HOOK
// Only in the helper of the tests: before the step that VELMORA_UPDATE_HELPER_END_AT names it ends at
// once, as a kill or a power cut would; before the one VELMORA_UPDATE_HELPER_STOP_AT names it stops, as
// Ctrl-Z would, until it is continued.
void end_before(const char* step) {
    const char* at = std::getenv("VELMORA_UPDATE_HELPER_END_AT");
    if (at && std::strcmp(at, step) == 0) ::raise(SIGKILL);
    const char* stop_at = std::getenv("VELMORA_UPDATE_HELPER_STOP_AT");
    if (stop_at && std::strcmp(stop_at, step) == 0) ::raise(SIGSTOP);
}
#else
void end_before(const char*) {}
#endif

int start_program(const InstallLayout& layout, const std::vector<std::string>& program_args) {
    const std::string program = (layout.current_link() / kProgramPath).string();
    std::vector<char*> argv;
    std::string arg0 = program;
    argv.push_back(arg0.data());
    std::vector<std::string> args = program_args;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    say("Programm startet nicht: " + program + ": " + std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    pid_t pid = 0;
    std::string root, version;
    int lock_fd = -1;
    bool remove_self = false;
    std::vector<std::string> program_args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--pid" && i + 1 < argc)
            pid = static_cast<pid_t>(std::stol(argv[++i]));
        else if (arg == "--root" && i + 1 < argc)
            root = argv[++i];
        else if (arg == "--version" && i + 1 < argc)
            version = argv[++i];
        else if (arg == "--lock-fd" && i + 1 < argc)
            lock_fd = std::atoi(argv[++i]);
        else if (arg == "--remove-self")
            remove_self = true;
        else if (arg == "--") {
            program_args.assign(argv + i + 1, argv + argc);
            break;
        } else {
            say("unbekanntes Argument: " + arg);
            return 2;
        }
    }
    if (pid <= 0 || root.empty() || !is_valid_version(version) || (lock_fd != -1 && lock_fd < 3)) {
        say("Aufruf: --pid PID --root APP_DIR --version VERSION [--lock-fd FD] [--remove-self] -- ARGS...");
        return 2;
    }
    if (remove_self) {
        std::error_code ec;
        std::filesystem::remove(std::filesystem::read_symlink("/proc/self/exe", ec), ec);
    }
    // The program's files, sockets and pipes other than the standard streams and the lock are not the
    // helper's.
    if (lock_fd < 0) {
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
    } else {
        if (lock_fd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(lock_fd - 1), 0u);
        ::syscall(SYS_close_range, static_cast<unsigned>(lock_fd + 1), ~0u, 0u);
    }

    const InstallLayout layout{root};
    auto lock = lock_fd >= 0
                    ? InstallLock::adopt(lock_fd, kInstallerLockWait)
                    : InstallLock::take(layout.root, kInstallerLockWait, [&] {
                          say("warte auf die Installationssperre " +
                              InstallLock::file_in(layout.root).string() + ": " + kInstallBusy +
                              " (höchstens " + std::to_string(kInstallerLockWait.count() / 1000) + " s)");
                      });
    if (!wait_for_end(pid)) {
        say("Programm " + std::to_string(pid) + " endet nicht; Update nicht angewendet");
        return 1;
    }
    if (!lock) {
        say("Update nicht angewendet: " + lock.error());
        return start_program(layout, program_args);
    }
    auto old_state = layout.read_state();
    if (!old_state) {
        say("Update nicht angewendet: " + old_state.error());
        return start_program(layout, program_args);
    }
    auto installed = layout.current_version();
    if (!installed) {
        say("Update nicht angewendet: " + installed.error());
        return start_program(layout, program_args);
    }
    if (compare_versions(*installed, version) >= 0) {
        say("Update auf " + version + " ist schon angewendet");
        return start_program(layout, program_args);
    }
    end_before("write_state");
    if (auto stated = layout.write_state({version, PendingHook::AfterUpdate, *installed}); !stated) {
        say("Update nicht angewendet: " + stated.error());
        return start_program(layout, program_args);
    }
    end_before("switch_current");
    if (auto switched = layout.switch_current(version); !switched) {
        say("Update nicht angewendet: " + switched.error());
        if (auto back = layout.write_state(*old_state); !back) say(back.error());
        return start_program(layout, program_args);
    }
    end_before("start_program");
    return start_program(layout, program_args);
}
