#include "vst3/discovery/probe_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/json.h"
#include "common/sys_error.h"
#include "common/text.h"
#include "vst3/discovery/record_reader.h"

extern char** environ;

namespace velmora::vst3 {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxAnswerBytes = 4 << 20;

// Closes a descriptor when it goes.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A descriptor that becomes readable when the process ends, or -1 where the system has none (the
// wait below then looks at the process every few milliseconds).
int open_process_fd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

bool has_ended(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT: the process stays a zombie, so its process group cannot be taken over before it is killed.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

Result<pid_t> spawn(const fs::path& program, const fs::path& entry, const fs::path& binary, int answer_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, answer_fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);  // the program ignores it; the probe must not inherit that
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string program_arg = program.string(), entry_arg = entry.string(), binary_arg = binary.string();
    char* argv[] = {program_arg.data(), entry_arg.data(), binary_arg.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program_arg.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return err(fmt::format("Plugin-Prüfprozess konnte nicht gestartet werden: {}: {}",
                               lossy_utf8(program_arg), sys_error_text(rc)));
    return pid;
}

struct Outcome {
    std::string answer;
    bool timed_out = false;
    bool too_long = false;
    int status = 0;
};

// Reads the probe's answer until it ends or the time runs out, then kills its process group (the probe
// and whatever the module started) and reaps it.
Outcome collect(pid_t pid, int answer_fd, std::chrono::milliseconds timeout) {
    Outcome out;
    Fd process{open_process_fd(pid)};
    const auto deadline = Clock::now() + timeout;
    bool open = true, ended = false;
    char buf[65536];
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            out.timed_out = true;
            break;
        }
        pollfd fds[2] = {{open ? answer_fd : -1, POLLIN, 0}, {process.fd, POLLIN, 0}};
        int wait_ms = static_cast<int>(left.count());
        if (process.fd < 0) wait_ms = std::min(wait_ms, 20);
        if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
        if (open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::read(answer_fd, buf, sizeof buf);
            if (n > 0) {
                if (out.answer.size() + size_t(n) > kMaxAnswerBytes) {
                    out.too_long = true;
                    break;
                }
                out.answer.append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                open = false;
            }
        }
        ended = has_ended(pid);
    }
    // Whatever the probe wrote before it ended is still in the pipe.
    if (ended && open) {
        ::fcntl(answer_fd, F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(answer_fd, buf, sizeof buf)) > 0;) {
            if (out.answer.size() + size_t(n) > kMaxAnswerBytes) {
                out.too_long = true;
                break;
            }
            out.answer.append(buf, size_t(n));
        }
    }
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {
    }
    return out;
}

// The probe's answer: its plug-ins or the failure it reports; none with `fault` set when the text is not
// an answer at all.
std::optional<Result<std::vector<PluginInfo>>> read_answer(const std::string& answer, const fs::path& entry,
                                                           const fs::path& binary, std::string& fault) {
    auto parsed = json::parse(answer);
    if (!parsed.value) {
        fault = parsed.error;
        return std::nullopt;
    }
    if (const json::Value* error = parsed.value->get("error"); error && error->is_string())
        return Result<std::vector<PluginInfo>>(err(error->as_string()));
    RecordReader record(*parsed.value, "");
    auto found = read_plugin_infos(record, "plugins");
    if (!record.ok()) {
        fault = *record.fault();
        return std::nullopt;
    }
    for (auto& info : found) {
        info.bundle_path = lossy_utf8(entry.native());
        info.binary_path = lossy_utf8(binary.native());
    }
    return Result<std::vector<PluginInfo>>(std::move(found));
}

}  // namespace

fs::path probe_program() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::path(".") : self.parent_path()) / "velmora-vst3-probe";
}

Result<std::vector<PluginInfo>> run_probe(const fs::path& program, const fs::path& entry,
                                          const fs::path& binary, std::chrono::milliseconds timeout) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return err(fmt::format("Plugin-Prüfprozess konnte nicht gestartet werden: {}", last_sys_error()));
    Fd read_end{pipe_fds[0]};
    auto pid = [&] {
        Fd write_end{pipe_fds[1]};  // closed here, so the answer ends when the probe ends
        return spawn(program, entry, binary, write_end.fd);
    }();
    if (!pid) return err(pid.error());

    Outcome out = collect(*pid, read_end.fd, timeout);
    if (out.timed_out)
        return err(fmt::format("Plugin-Prüfprozess antwortete nicht binnen {} s und wurde beendet",
                               std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    if (out.too_long) return err("Plugin-Prüfprozess lieferte eine zu lange Antwort");
    if (WIFSIGNALED(out.status)) {
        const int sig = WTERMSIG(out.status);
        return err(fmt::format("Plugin-Prüfprozess abgestürzt (Signal {}: {})", sig, ::strsignal(sig)));
    }
    const int code = WIFEXITED(out.status) ? WEXITSTATUS(out.status) : -1;
    if (code != 0) return err(fmt::format("Plugin-Prüfprozess endete mit Exit-Code {} ohne Antwort", code));
    std::string fault;
    auto answered = read_answer(out.answer, entry, binary, fault);
    if (!answered) return err(fmt::format("Plugin-Prüfprozess lieferte keine gültige Antwort: {}", fault));
    return std::move(*answered);
}

}  // namespace velmora::vst3
