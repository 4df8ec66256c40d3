/*
 * Serves the page and its calls through a small HTTP/1.1 server on a loopback port chosen by the
 * kernel. An accept thread starts one thread per connection, which reads a single request, checks
 * Host and token, answers and closes. Page calls cross to the GLib main context while the
 * connection thread waits for the reply. The shared Bridge is filled before the accept thread
 * starts and stays allocated, since the detached threads are not joined.
 */
#include "shell/test_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <thread>

#include "common/log.h"
#include "common/sys_error.h"
#include "common/text.h"
#include "shell/shell_scripts.h"

namespace velmora::shell {

namespace {

constexpr size_t kMaxHeader = 16 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;

// `ctx` is only borrowed, so the caller's AppContext must last as long as the threads do.
struct Bridge {
    const AppContext* ctx;
    CommandHandler commands;
    std::string host;    // "127.0.0.1:PORT", the only Host header accepted
    std::string prefix;  // "/TOKEN/"
    std::string page;    // index.html with the injected scripts in front of the page's own
};

struct HttpRequest {
    std::string method, path, host;
    std::string body;
};

// send may take only part of the data, so the loop resumes at `sent`. MSG_NOSIGNAL makes a closed
// connection an error return rather than a SIGPIPE that would end the process.
bool send_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void respond(int fd, int status, std::string_view reason, std::string_view type, const std::string& body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    head += "Content-Type: " + std::string(type) + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    send_all(fd, head + body);
}

// Returns nothing for a malformed, oversized or cut-off request, which `serve` answers with 400.
std::optional<HttpRequest> read_request(int fd) {
    std::string data;
    char buf[8192];
    size_t header_end = std::string::npos;
    // A recv may end anywhere, even inside the blank line, so the whole buffer is searched again
    // after each read.
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHeader) return std::nullopt;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<size_t>(n));
    }
    HttpRequest req;
    auto lines = split(std::string_view(data).substr(0, header_end), '\n');
    for (auto& line : lines) line = trim(line);
    if (lines.empty()) return std::nullopt;
    const auto parts = split(lines[0], ' ');
    if (parts.size() != 3) return std::nullopt;
    req.method = std::string(parts[0]);
    req.path = std::string(parts[1]);
    size_t length = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = ascii_lower(lines[i].substr(0, colon));
        const std::string value(trim(lines[i].substr(colon + 1)));
        if (name == "host") req.host = value;
        // stoul throws on text without digits and on overflow; both refuse the request. With no
        // such header the length stays 0 and the body ends up empty.
        if (name == "content-length") {
            try {
                length = std::stoul(value);
            } catch (...) {
                return std::nullopt;
            }
        }
    }
    if (length > kMaxBody) return std::nullopt;
    // The header loop may have read part of the body already. With a length of 300 and 120 bytes
    // here, the loop below fetches the other 180, and resize cuts off whatever came beyond them.
    req.body = data.substr(header_end + 4);
    while (req.body.size() < length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        req.body.append(buf, static_cast<size_t>(n));
    }
    req.body.resize(length);
    return req;
}

// Every byte is compared even after a mismatch, so the time taken does not tell how much of the
// token was right.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Runs one page call on the main thread, as the window does, and waits for its reply text.
std::string call_on_main_thread(Bridge& bridge, const std::string& message) {
    // The job can live on this stack because reply.get() holds the function until the callback has
    // answered. The callback must not touch it after set_value, when the waiting thread may
    // already be returning.
    struct Job {
        Bridge* bridge;
        std::string message;
        std::promise<std::string> reply;
    } job{&bridge, message, {}};
    auto reply = job.reply.get_future();
    // nullptr means the default main context, the one the loop in run_test_bridge runs.
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            auto request = parse_page_request(j->message);
            if (!request) {
                j->reply.set_value(reply_error(request.error()));
            } else if (request->op != PageOp::Invoke) {
                j->reply.set_value(reply_error("Im Test-Bridge nicht verfügbar"));
            } else {
                j->reply.set_value(reply_command(j->bridge->commands(request->name, request->args)));
            }
            return G_SOURCE_REMOVE;
        },
        &job);
    return reply.get();
}

void serve(Bridge& bridge, int fd) {
    auto req = read_request(fd);
    if (!req) {
        respond(fd, 400, "Bad Request", "text/plain", "bad request");
        return;
    }
    if (req->host != bridge.host) {
        respond(fd, 403, "Forbidden", "text/plain", "wrong host");
        return;
    }
    const std::string_view path = req->path;
    if (path.size() < bridge.prefix.size() ||
        !same_secret(path.substr(0, bridge.prefix.size()), bridge.prefix)) {
        respond(fd, 403, "Forbidden", "text/plain", "missing or wrong token");
        return;
    }
    const std::string_view rest = path.substr(bridge.prefix.size());
    // A failed call is still HTTP 200; the page reads the outcome from the JSON.
    if (req->method == "POST" && rest == "invoke") {
        respond(fd, 200, "OK", "application/json", call_on_main_thread(bridge, req->body));
        return;
    }
    // The start page comes from `bridge.page` because the embedded copy lacks the scripts.
    if (req->method == "GET" && (rest.empty() || rest == "index.html")) {
        respond(fd, 200, "OK", "text/html", bridge.page);
        return;
    }
    if (req->method == "GET") {
        if (const EmbeddedAsset* asset = find_asset(bridge.ctx->assets, "/" + std::string(rest))) {
            if (auto plain = decompress(*asset)) {
                respond(fd, 200, "OK", content_type_for(asset->key), *plain);
                return;
            }
        }
    }
    respond(fd, 404, "Not Found", "text/plain", "not found");
}

// 24 random bytes become 48 hex digits; 0xa7 gives "a7". A short read counts as failure.
Result<std::string> random_token() {
    unsigned char raw[24];
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        return err("Zufallszahlen nicht verfügbar: " + sys_error_text(errno));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char c : raw) {
        token += kHex[c >> 4];
        token += kHex[c & 15];
    }
    return token;
}

Result<std::string> page_with_shell(const AppContext& ctx) {
    const EmbeddedAsset* asset = find_asset(ctx.assets, "/index.html");
    auto page = asset ? decompress(*asset) : std::nullopt;
    if (!page) return err("index.html fehlt im eingebetteten Front-End");
    const auto head = page->find("<head>");
    if (head == std::string::npos) return err("index.html ohne <head>");
    std::string scripts = "<script>" + core_script(Transport::HttpPost) + "</script>";
    for (const auto& s : ctx.injected_scripts) {
        // The list's own "core" is left out because the HTTP one stands in for it, and defining
        // `__SHELL__` a second time would throw.
        if (s.name != "core") scripts += "<script>" + s.source + "</script>";
    }
    // "<head>" is 6 characters long, so the scripts land right behind the tag and run before any
    // script further down.
    page->insert(head + 6, scripts);
    return *page;
}

// Writing aside and renaming means that a reader waiting for the file finds the whole line or no
// new file at all.
Status write_url_file(const std::string& path, const std::string& url) {
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return err("Test-Bridge-Datei: " + sys_error_text(errno));
    const std::string line = url + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0)
        return err("Test-Bridge-Datei: " + sys_error_text(errno));
    return ok_status();
}

}  // namespace

Status run_test_bridge(const AppContext& ctx, CommandHandler commands, const std::string& url_file) {
    auto token = random_token();
    if (!token) return err(token.error());
    auto page = page_with_shell(ctx);
    if (!page) return err(page.error());

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return err("Test-Bridge-Socket: " + sys_error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then writes the real one into `addr`.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return err("Test-Bridge-Bind: " + sys_error_text(errno));
    }

    auto* bridge = new Bridge{&ctx, std::move(commands), "", "", std::move(*page)};  // lives with the process
    bridge->host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    bridge->prefix = "/" + *token + "/";
    // The socket already listens here, so a client may connect as soon as the file appears and
    // waits in the backlog until the accept thread runs.
    if (auto written = write_url_file(url_file, "http://" + bridge->host + bridge->prefix + "index.html");
        !written) {
        return written;
    }

    std::thread([bridge, listener] {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                log::error(log::kLib, "Test-Bridge accept: {}", sys_error_text(errno));
                return;
            }
            std::thread([bridge, fd] {
                serve(*bridge, fd);
                ::close(fd);
            }).detach();
        }
    }).detach();

    log::info(log::kLib, "Test-Bridge läuft auf {}", bridge->host);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return ok_status();
}

}  // namespace velmora::shell
