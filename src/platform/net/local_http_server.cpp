#include "platform/net/local_http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/sys_error.h"
#include "common/text.h"
#include "platform/net/socket.h"

namespace velmora::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxChunkLine = 1024;
// After an answer that leaves a body unread, the rest is discarded for this long before the socket is
// closed, so the client reads the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr size_t kLingerBytes = 1 << 20;

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        default:
            return "Unknown";
    }
}

bool equals_no_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

bool write_all_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

std::optional<uint64_t> parse_number(std::string_view text, int base) {
    uint64_t v = 0;
    if (text.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

// How far a connection's request has come, as the accepting thread sees it when it needs room: only
// a connection that has sent nothing useful yet (no byte, or a head still incomplete) or that has its
// answer already is shut to make room; one whose request is being served never is.
enum class Phase { Idle, Head, Request, Answered };

// Shared by the serving thread and the accepting thread. Reads happen under the lock, so the accepting
// thread sees either bytes waiting in the socket or the phase they led to, never neither.
struct Progress {
    std::mutex lock;
    Phase phase = Phase::Idle;
    bool closed = false;  // the descriptor is closed only under the lock, so a reused number is never shut
};

}  // namespace

// One client connection: its bytes read ahead, its deadline and the state of the request's body.
class HttpConnection {
  public:
    // `progress`, when given, is kept up to date for the accepting thread.
    HttpConnection(int fd, const HttpServerLimits& limits, Progress* progress)
        : fd_(fd), limits_(limits), progress_(progress) {}

    enum class Read { Ok, Closed, TimedOut, Failed };

    // Waits until at least one more byte is buffered, or the deadline passes.
    Read fill() {
        char buf[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) return Read::TimedOut;
            pollfd p{fd_, POLLIN, 0};
            int rc = ::poll(&p, 1, int(left.count()) + 1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) return Read::Failed;
            if (rc == 0) continue;  // the loop measures the deadline again
            std::unique_lock<std::mutex> reading;
            if (progress_) reading = std::unique_lock(progress_->lock);
            ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n < 0) return Read::Failed;
            if (n == 0) return Read::Closed;
            pending_.append(buf, size_t(n));
            if (progress_ && (progress_->phase == Phase::Idle || progress_->phase == Phase::Head))
                progress_->phase =
                    pending_.find("\r\n\r\n") == std::string::npos ? Phase::Head : Phase::Request;
            return Read::Ok;
        }
    }

    // One request per connection, within one deadline from the start: a client cannot stretch its
    // share by sending requests one after another.
    void serve(const HttpHandler& handler) {
        deadline_ = Clock::now() + limits_.request_timeout;
        HttpExchange exchange;
        exchange.connection_ = this;
        std::optional<int> refused = read_head(exchange);
        if (refused) {
            if (*refused != 0 && send_reply({*refused, std::string(reason_phrase(*refused))})) linger();
            return;  // 0: the client went or stayed silent; nothing to answer
        }
        if (send_reply(handler(exchange))) linger();
    }

    // Closes the descriptor, which nothing else may shut any more.
    void close() {
        std::unique_lock<std::mutex> closing;
        if (progress_) {
            closing = std::unique_lock(progress_->lock);
            progress_->closed = true;
        }
        ::close(fd_);
    }

    // The interim answer before the body, once per request.
    bool send_continue() {
        if (!expect_continue_ || continue_sent_) return true;
        continue_sent_ = true;
        return write_all_fd(fd_, "HTTP/1.1 100 Continue\r\n\r\n");
    }

    Result<std::string> read_body(size_t limit) {
        if (body_done_) return std::string();
        if (!send_continue()) return err(last_sys_error());
        std::string body;
        if (chunked_) {
            if (auto r = read_chunked(body, limit); !r) return err(r.error());
            return body;
        }
        if (auto r = take_body(body, limit); !r) return err(r.error());
        body_done_ = body_left_ == 0;
        return body;
    }

  private:
    static std::string read_error(Read r) {
        switch (r) {
            case Read::Closed:
                return "Verbindung vor dem Ende des Bodys geschlossen";
            case Read::TimedOut:
                return socket_error_text(ETIMEDOUT);
            default:
                return last_sys_error();
        }
    }

    // Reads and checks the request line and headers. Answers nothing when the request can be served,
    // else the status to refuse it with (0: close without an answer).
    std::optional<int> read_head(HttpExchange& exchange) {
        size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (pending_.size() > limits_.max_head_bytes) return 431;
            Read r = fill();
            if (r != Read::Ok) return 0;
        }
        if (end + 4 > limits_.max_head_bytes) return 431;
        std::string head = pending_.substr(0, end);
        pending_.erase(0, end + 4);

        auto lines = split(head, '\n');
        std::string_view request_line = lines[0];
        if (request_line.ends_with('\r')) request_line.remove_suffix(1);
        auto parts = split(request_line, ' ');
        if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || !parts[2].starts_with("HTTP/1."))
            return 400;
        exchange.method_ = std::string(parts[0]);
        exchange.target_ = std::string(parts[1]);
        const bool http11 = parts[2] == "HTTP/1.1";
        for (size_t i = 1; i < lines.size(); ++i) {
            std::string_view line = lines[i];
            if (line.ends_with('\r')) line.remove_suffix(1);
            size_t colon = line.find(':');
            if (colon == 0 || colon == std::string_view::npos) return 400;
            std::string_view name = line.substr(0, colon);
            if (name.find_first_of(" \t") != std::string_view::npos) return 400;
            exchange.headers_.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
        }

        auto expect = exchange.header("Expect");
        expect_continue_ = http11 && expect && equals_no_case(*expect, "100-continue");
        continue_sent_ = false;
        chunked_ = false;
        body_left_ = 0;
        if (auto te = exchange.header("Transfer-Encoding")) {
            if (!equals_no_case(*te, "chunked")) return 501;
            chunked_ = true;
        } else {
            std::optional<uint64_t> length;
            for (const auto& [name, value] : exchange.headers_) {
                if (!equals_no_case(name, "Content-Length")) continue;
                auto v = parse_number(value, 10);
                if (!v || (length && *length != *v)) return 400;
                length = v;
            }
            body_left_ = length.value_or(0);
        }
        body_done_ = !chunked_ && body_left_ == 0;
        return std::nullopt;
    }

    // Moves up to body_left_ bytes of the body (of the current chunk) into `body`, until `limit`.
    Status take_body(std::string& body, size_t limit) {
        while (body_left_ > 0 && body.size() < limit) {
            if (pending_.empty()) {
                if (auto r = fill(); r != Read::Ok) return err(read_error(r));
            }
            size_t take = size_t(std::min<uint64_t>({body_left_, pending_.size(), limit - body.size()}));
            body.append(pending_, 0, take);
            pending_.erase(0, take);
            body_left_ -= take;
        }
        return ok_status();
    }

    // Reads one CRLF-ended line of a chunked body.
    Result<std::string> chunk_line() {
        size_t end;
        while ((end = pending_.find("\r\n")) == std::string::npos) {
            if (pending_.size() > kMaxChunkLine) return err("Chunk-Zeile zu lang");
            if (auto r = fill(); r != Read::Ok) return err(read_error(r));
        }
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        return line;
    }

    Status read_chunked(std::string& body, size_t limit) {
        for (;;) {
            if (body_left_ == 0) {
                auto line = chunk_line();
                if (!line) return err(line.error());
                std::string_view size_text = *line;
                size_text = trim(size_text.substr(0, size_text.find(';')));
                auto size = parse_number(size_text, 16);
                if (!size) return err("ungültige Chunk-Größe");
                if (*size == 0) {
                    // Trailer lines up to the empty one end the body.
                    for (;;) {
                        auto trailer = chunk_line();
                        if (!trailer) return err(trailer.error());
                        if (trailer->empty()) break;
                    }
                    body_done_ = true;
                    return ok_status();
                }
                body_left_ = *size;
            }
            if (auto r = take_body(body, limit); !r) return r;
            if (body_left_ > 0) return ok_status();  // the limit was reached inside this chunk
            // The CRLF after the chunk's data.
            auto rest = chunk_line();
            if (!rest) return err(rest.error());
            if (!rest->empty()) return err("Chunk ohne Zeilenende");
        }
    }

    bool send_reply(const HttpReply& reply) {
        if (progress_) {
            std::lock_guard answered(progress_->lock);
            progress_->phase = Phase::Answered;
        }
        std::string text = fmt::format(
            "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: {}\r\n"
            "Connection: close\r\n\r\n{}",
            reply.status, reason_phrase(reply.status), reply.body.size(), reply.body);
        return write_all_fd(fd_, text);
    }

    // Closes the sending side and discards what the client still sends (an unread body, a next
    // request), for a bounded time, so that the client reads the answer instead of a reset.
    void linger() {
        ::shutdown(fd_, SHUT_WR);
        deadline_ = Clock::now() + kLingerTime;
        size_t discarded = 0;
        while (discarded < kLingerBytes) {
            pending_.clear();
            if (fill() != Read::Ok) return;
            discarded += pending_.size();
        }
    }

    int fd_;
    const HttpServerLimits& limits_;
    Progress* progress_;
    std::string pending_;
    Clock::time_point deadline_;
    bool expect_continue_ = false;
    bool continue_sent_ = false;
    bool chunked_ = false;
    bool body_done_ = true;
    uint64_t body_left_ = 0;
};

std::optional<std::string_view> HttpExchange::header(std::string_view name) const {
    for (const auto& [n, v] : headers_)
        if (equals_no_case(n, name)) return std::string_view(v);
    return std::nullopt;
}

Result<std::string> HttpExchange::read_body(size_t limit) { return connection_->read_body(limit); }

Result<LocalHttpServer> LocalHttpServer::bind(std::string_view ip, uint16_t port, HttpServerLimits limits) {
    ignore_sigpipe();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    std::string ip_text(ip);
    if (inet_pton(AF_INET, ip_text.c_str(), &addr.sin_addr) != 1)
        return err("keine IPv4-Adresse: " + ip_text);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(last_sys_error());
    // Lets a restarted program bind while old connections linger in TIME_WAIT; on Linux it never lets
    // a second socket listen on the same port (that would take SO_REUSEPORT, which is not set).
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The listen queue holds a burst of connections until they are accepted, instead of making their
    // clients wait for a retry.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        std::string e = last_sys_error();
        ::close(fd);
        return err(e);
    }
    return LocalHttpServer(fd, limits);
}

LocalHttpServer::~LocalHttpServer() {
    if (fd_ >= 0) ::close(fd_);
}

uint16_t LocalHttpServer::port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

void serve_http_connection(int fd, const HttpServerLimits& limits, const HttpHandler& handler) {
    HttpConnection(fd, limits, nullptr).serve(handler);
}

namespace {

// An accepted connection as the accepting thread sees it, while a thread of its own serves it.
struct LiveConnection {
    explicit LiveConnection(int f) : fd(f) {}
    const int fd;
    Progress progress;

    // Under the lock: whether the connection may give its place up now. Bytes waiting in the socket
    // may be a request the serving thread has not read yet, so they keep the place.
    bool may_make_room(bool answered_ones) {
        if (progress.closed) return false;
        if (answered_ones) return progress.phase == Phase::Answered;
        if (progress.phase != Phase::Idle && progress.phase != Phase::Head) return false;
        int unread = 0;
        return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
    }
};

// The connections being served, in the order they were accepted, at most `limit` at a time.
class ConnectionPool {
  public:
    explicit ConnectionPool(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}

    // Makes room for one more: when all places are taken, the oldest connection that has sent nothing
    // useful gives its place up, else the oldest one already answered; when there is none (all are
    // being served), this waits for a place, looking again as the connections go on.
    void admit(const std::shared_ptr<LiveConnection>& connection) {
        std::unique_lock l(mutex_);
        while (live_.size() >= limit_ && !shut_one(false) && !shut_one(true))
            freed_.wait_for(l, std::chrono::milliseconds(10));
        live_.push_back(connection);
    }

    void release(const std::shared_ptr<LiveConnection>& connection) {
        std::lock_guard l(mutex_);
        live_.remove(connection);
        freed_.notify_one();
    }

  private:
    // Shuts the oldest connection that may make room (its thread sees the end of the stream and
    // finishes) and forgets it. Called under mutex_.
    bool shut_one(bool answered_ones) {
        for (auto it = live_.begin(); it != live_.end(); ++it) {
            std::lock_guard l((*it)->progress.lock);
            if (!(*it)->may_make_room(answered_ones)) continue;
            ::shutdown((*it)->fd, SHUT_RDWR);
            live_.erase(it);
            return true;
        }
        return false;
    }

    const size_t limit_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::list<std::shared_ptr<LiveConnection>> live_;
};

}  // namespace

std::string LocalHttpServer::serve(const HttpHandler& handler) {
    // Shared with the connection threads, which may outlive this call.
    auto pool = std::make_shared<ConnectionPool>(limits_.max_connections);
    auto shared_handler = std::make_shared<const HttpHandler>(handler);
    const HttpServerLimits limits = limits_;
    for (;;) {
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            const int e = errno;
            if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                // Out of descriptors or memory for a moment: the next accept may succeed.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            return sys_error_text(e);
        }
        auto connection = std::make_shared<LiveConnection>(client);
        pool->admit(connection);
        try {
            std::thread([pool, connection, shared_handler, limits] {
                HttpConnection served(connection->fd, limits, &connection->progress);
                served.serve(*shared_handler);
                served.close();
                pool->release(connection);
            }).detach();
        } catch (const std::system_error&) {
            // No thread for it now: the client is closed unanswered, later ones may get one.
            HttpConnection(connection->fd, limits, &connection->progress).close();
            pool->release(connection);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

}  // namespace velmora::net
