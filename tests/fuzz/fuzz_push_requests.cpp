// The local push listener's request reading and its answers, over whatever a client sends on one
// connection (several requests, bodies, broken heads): every answer is a complete HTTP status line,
// and the title a request sets is valid UTF-8.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/text.h"
#include "fuzz_check.h"
#include "platform/net/local_http_server.h"
#include "streaming/now_playing_state.h"
#include "streaming/vdj_push.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 60000) return 0;  // what fits in the socket buffer without a reader on the other side
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    int buffer = 1 << 18;
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (size > 0 && ::write(ends[0], data, size) != ssize_t(size)) {
        ::close(ends[0]);
        ::close(ends[1]);
        return 0;
    }
    ::shutdown(ends[0], SHUT_WR);

    NowPlayingState state;
    net::HttpServerLimits limits;
    limits.request_timeout = std::chrono::milliseconds(200);
    net::serve_http_connection(ends[1], limits,
                               [&state](net::HttpExchange& x) { return streaming::answer_vdj_push(state, x); });
    ::close(ends[1]);

    std::string answers;
    char buf[4096];
    for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) answers.append(buf, size_t(n));
    ::close(ends[0]);
    FUZZ_CHECK(answers.empty() || answers.rfind("HTTP/1.1 ", 0) == 0);
    std::lock_guard lock(state.last_track->mutex);
    FUZZ_CHECK(is_valid_utf8(state.last_track->value));
    return 0;
}
