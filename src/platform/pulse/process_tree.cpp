#include "platform/pulse/process_tree.h"

#include <unistd.h>

#include <charconv>
#include <string>

#include "common/files.h"

namespace velmora::pulse {

std::optional<uint32_t> parent_pid_from_stat(std::string_view stat) {
    // "pid (comm) state ppid ..."
    size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // rest = " S 1234 ..."
    if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
    rest.remove_prefix(3);
    uint32_t ppid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    if (end != rest.data() + rest.size() && *end != ' ') return std::nullopt;
    return ppid;
}

std::optional<uint32_t> parent_pid(uint32_t pid) {
    // A process may end at any moment, also between opening its stat file and reading it; the read
    // then fails (ESRCH) and the process counts as gone like one whose file could not be opened.
    FileBytes stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.outcome != FileBytes::Outcome::Read) return std::nullopt;
    return parent_pid_from_stat(stat.bytes);
}

bool process_exists(uint32_t pid) {
    return pid != 0 && access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

bool in_process_tree(uint32_t pid, uint32_t root) {
    // Parent links end at pid 1 (init) or 0 (the kernel); the step limit only guards against a
    // pathological /proc that forms a loop while we read it.
    for (int step = 0; step < 4096; ++step) {
        if (pid == root) return true;
        if (pid <= 1) return false;
        auto parent = parent_pid(pid);
        if (!parent) return false;
        pid = *parent;
    }
    return false;
}

std::optional<std::string> process_image_name(uint32_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string target(4096, '\0');
    ssize_t n = readlink(link.c_str(), target.data(), target.size());
    if (n <= 0) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    size_t slash = target.find_last_of('/');
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace velmora::pulse
