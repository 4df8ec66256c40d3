// A minimal HTTP/1.1 server for local clients: one listening socket on a loopback address; each
// accepted connection is served on a thread of its own, a bounded number at a time.
//
// A connection carries one request, answered with "Connection: close", and the whole of it must
// arrive within the request time-out and its head within the head limit; head and body may come in
// separate writes. When all places are taken, a new connection takes the place of the oldest one that
// has sent nothing useful yet (no byte, or an unfinished head), else of the oldest one already
// answered, so idle or slow clients, however many, cannot keep another client's request from being
// read, and a request once its head is in is never dropped for room. Handlers may run side by side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velmora::net {

struct HttpServerLimits {
    std::chrono::milliseconds request_timeout{5000};  // from the first byte wait to the end of the body
    size_t max_head_bytes = 8192;                     // request line and headers
    size_t max_connections = 64;                      // served at the same time
};

// One request as the handler sees it. The body is read only when the handler asks for it.
class HttpExchange {
  public:
    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }
    // The first header of that name (compared without case), its value trimmed.
    std::optional<std::string_view> header(std::string_view name) const;
    // Reads at most `limit` bytes of the body; the rest stays unread. Sends the interim answer
    // 100 Continue first when the client waits for it.
    Result<std::string> read_body(size_t limit);

  private:
    friend class HttpConnection;
    std::string method_;
    std::string target_;
    std::vector<std::pair<std::string, std::string>> headers_;
    class HttpConnection* connection_ = nullptr;
};

struct HttpReply {
    int status = 200;
    std::string body;  // sent as text/plain; charset=UTF-8
};

using HttpHandler = std::function<HttpReply(HttpExchange&)>;

// Serves the request of one accepted connection, as LocalHttpServer::serve does for each client. The
// descriptor stays open; the caller closes it.
void serve_http_connection(int fd, const HttpServerLimits& limits, const HttpHandler& handler);

class LocalHttpServer {
  public:
    // Binds and listens on ip:port (no port sharing: a port that another socket listens on fails with
    // the system's error text).
    static Result<LocalHttpServer> bind(std::string_view ip, uint16_t port, HttpServerLimits limits = {});

    LocalHttpServer(LocalHttpServer&& o) noexcept : fd_(std::exchange(o.fd_, -1)), limits_(o.limits_) {}
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;
    ~LocalHttpServer();

    uint16_t port() const;
    // Serves until the listening socket fails; answers what ended it. Connections still being served
    // then go on with a copy of the handler, which must not refer to anything that ends with this call.
    std::string serve(const HttpHandler& handler);

  private:
    LocalHttpServer(int fd, HttpServerLimits limits) : fd_(fd), limits_(limits) {}
    int fd_ = -1;
    HttpServerLimits limits_;
};

}  // namespace velmora::net
