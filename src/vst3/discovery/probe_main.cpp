// velmora-vst3-probe ENTRY BINARY: reads the classes of one plug-in module for the scanner, in a
// process of its own, so a module that crashes or hangs while it is loaded or asked for its classes
// costs only this process. Answers one JSON object on standard output, {"plugins":[...]} or
// {"error":"..."}, and exits with 0; anything the module itself prints goes to standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "common/json.h"
#include "common/text.h"
#include "vst3/discovery/probe_module.h"

using namespace velmora;

namespace {

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(size_t(n));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmora-vst3-probe ENTRY BINARY\n");
        return 2;
    }
    // The answer keeps the real standard output; the module's own prints are moved to standard error.
    const int answer_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (answer_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 3;

    auto found = vst3::probe_module(lossy_utf8(argv[1]), argv[2]);
    json::Object answer;
    if (found)
        answer.set("plugins", vst3::to_json(*found));
    else
        answer.set("error", found.error());
    std::fflush(stdout);
    return write_all(answer_fd, json::write_compact(answer)) ? 0 : 3;
}
