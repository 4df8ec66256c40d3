/*
 * Opens a client WebSocket over plain TCP or TLS and exchanges messages on it. connect opens a
 * stream, sends the upgrade request and reads the answer's head; a redirect starts over with a new
 * connection, while a checked 101 hands the stream and the bytes already read to a WebSocket
 * object. After that, read_message_until and poll_message both feed reader_ and take messages from
 * it, one waiting up to a deadline, the other returning once nothing more has arrived. Failures
 * come back as error texts, except a failing random generator, which throws.
 */
#include "platform/net/websocket.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/net/base64.h"
#include "platform/net/bounded_reader.h"
#include "platform/net/socket.h"
#include "platform/net/tls.h"

namespace velmora::net {

namespace {

using Clock = BoundedReader::Clock;
// Fixed by the WebSocket protocol; client and server must append the same text or no handshake
// succeeds.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Size of one read, not a limit on messages: a longer one is gathered in reader_ over several
// rounds.
constexpr size_t kReadChunk = 8192;

// The mask of each frame and the handshake key must be unpredictable to anything on the path.
template <size_t N>
std::array<uint8_t, N> random_bytes() {
    std::array<uint8_t, N> out{};
    // There is no fallback to weaker bytes; the exception passes through connect and send.
    if (RAND_bytes(out.data(), int(N)) != 1) throw std::runtime_error("RAND_bytes failed");
    return out;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Line ends go too, so a bare "\r\n" becomes empty, which read_answer_head takes as the end of
    // the head.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

struct AnswerHead {
    std::string status_line;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

    // Compares exactly, so the name must be given in lower case. Of repeated headers the first one
    // counts; the pointer is valid as long as the head is unchanged.
    const std::string* header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return &v;
        return nullptr;
    }
};

// Reads the answer's head up to its empty line; what follows it stays in the reader.
Result<AnswerHead> read_answer_head(BoundedReader& reader, Clock::time_point deadline) {
    AnswerHead head;
    bool first = true;
    for (;;) {
        auto line = reader.read_line(deadline);
        if (!line) return err(line.error());
        // A line without its "\n" was cut short, so a partial head is never evaluated.
        if (line->empty() || line->back() != '\n')
            return err("Verbindung vor dem Ende der Handshake-Antwort beendet");
        std::string_view text = trim_ows(*line);
        if (first) {
            first = false;
            head.status_line = std::string(text);
            size_t sp = text.find(' ');
            if (!text.starts_with("HTTP/1.") || sp == std::string_view::npos)
                return err(fmt::format("Keine HTTP-Antwort: '{}'", lossy_utf8(text.substr(0, 80))));
            // In "HTTP/1.1 101 Switching Protocols" the first space is at 8, so the code is the
            // three characters from 9 on.
            auto code = text.substr(sp + 1, 3);
            if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string_view::npos)
                return err(fmt::format("Keine HTTP-Antwort: '{}'", lossy_utf8(text.substr(0, 80))));
            // Cannot throw, as exactly three digits were checked above.
            head.status = std::stoi(std::string(code));
            continue;
        }
        if (text.empty()) return head;
        size_t colon = text.find(':');
        // A line without a colon is skipped and does not fail the handshake.
        if (colon == std::string_view::npos) continue;
        head.headers.emplace_back(ascii_lower(trim_ows(text.substr(0, colon))),
                                  std::string(trim_ows(text.substr(colon + 1))));
    }
}

// Looks for a token in a comma-separated list: "keep-alive, Upgrade" is compared as "keep-alive"
// and then "upgrade". The token must be given in lower case.
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        if (ascii_lower(trim_ows(list.substr(0, comma))) == token) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

Status check_upgrade(const AnswerHead& head, std::string_view key) {
    const std::string* upgrade = head.header("upgrade");
    if (!upgrade || ascii_lower(*upgrade) != "websocket") return err("Antwort ohne 'Upgrade: websocket'");
    const std::string* connection = head.header("connection");
    if (!connection || !has_token(*connection, "upgrade")) return err("Antwort ohne 'Connection: Upgrade'");
    const std::string* accept = head.header("sec-websocket-accept");
    // Compared with case, since base64 distinguishes it. A match shows that the answer was made
    // for this key and is not a stored or unrelated one.
    if (!accept || *accept != websocket_accept(key))
        return err("Sec-WebSocket-Accept passt nicht zum Schlüssel");
    // Nothing was offered, so nothing may be chosen.
    if (head.header("sec-websocket-extensions")) return err("Server wählt eine nicht angebotene Erweiterung");
    if (head.header("sec-websocket-protocol")) return err("Server wählt ein nicht angebotenes Subprotokoll");
    return ok_status();
}

// Other 3xx codes, such as 304, are reported by connect as an ordinary HTTP answer.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect leads. The handshake may carry credentials in its path or in what follows it, so
// a redirect may neither leave the host nor give up TLS.
Result<WebSocketUrl> redirect_target(const WebSocketUrl& from, std::string_view location) {
    WebSocketUrl to;
    // "//host/path" names another host despite its leading slash, so it must go through the full
    // parser below.
    if (location.starts_with('/') && !location.starts_with("//")) {
        // Keeps host, port and TLS of the current address; only the target changes.
        to = from;
        to.target = std::string(location);
        if (to.target.find('#') != std::string::npos) return err("Weiterleitung mit Fragment");
    } else {
        std::string lower = ascii_lower(location.substr(0, 8));
        std::string rewritten(location);
        if (lower.starts_with("https://"))
            rewritten = "wss://" + std::string(location.substr(8));
        else if (lower.starts_with("http://"))
            rewritten = "ws://" + std::string(location.substr(7));
        auto parsed = parse_websocket_url(rewritten);
        if (!parsed)
            return err(fmt::format("Weiterleitung auf unlesbare Adresse {}: {}",
                                   url_without_secrets(location), parsed.error()));
        to = std::move(*parsed);
    }
    // Checked on the parsed address, so it holds for each spelling of the scheme. The step from ws
    // up to wss is allowed.
    if (from.tls && !to.tls)
        return err(fmt::format("Weiterleitung von wss auf ws abgelehnt ({})", to.shown()));
    if (ascii_lower(to.host) != ascii_lower(from.host))
        return err(fmt::format("Weiterleitung auf einen anderen Host abgelehnt ({})", to.shown()));
    return to;
}

Result<std::unique_ptr<ByteStream>> open_stream(const WebSocketUrl& url, const WebSocketOptions& options) {
    std::string host(unbracket_host(url.host));
    auto resolved = resolve(host, url.port);
    if (!resolved) return err(fmt::format("DNS-Lookup für {}: {}", url.host, resolved.error()));
    if (resolved->empty()) return err(fmt::format("Keine IP für {} gefunden", url.host));
    // The time-out counts for each address: three silent ones at 5 s each take up to 15 s. Only
    // the last failure reaches the error text.
    auto connected = connect_any(ipv4_first(std::move(*resolved)), options.connect_timeout, nullptr);
    if (!connected) return err(fmt::format("TCP-Connect: {}", connected.error()));
    // Set before the TLS handshake, whose blocking reads and writes depend on these time-outs too.
    connected->socket.configure(options.io_timeout, options.io_timeout, true);
    if (options.dead_link_limit) connected->socket.fail_on_dead_link(*options.dead_link_limit);
    if (!url.tls)
        return std::unique_ptr<ByteStream>(std::make_unique<TcpSocket>(std::move(connected->socket)));
    // Default options keep a close without close_notify an error: a WebSocket ends with a Close
    // frame, not with the stream.
    auto context = TlsClientContext::create({});
    if (!context) return err(fmt::format("TLS-Init: {}", context.error()));
    // The stream shares ownership of the context, so the local pointer may go.
    auto tls = TlsStream::handshake(*context, std::move(connected->socket), url.host);
    if (!tls) return err(fmt::format("TLS-Handshake: {}", tls.error()));
    return std::unique_ptr<ByteStream>(std::move(*tls));
}

}  // namespace

std::string websocket_accept(std::string_view key) {
    // The key enters in its base64 form as sent, not as the 16 bytes behind it.
    std::string text = std::string(key) + std::string(kAcceptGuid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The raw 20 bytes are encoded, with an explicit length because the digest may contain zero
    // bytes.
    return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::unique_ptr<WebSocket>> WebSocket::connect(const WebSocketUrl& start,
                                                      const WebSocketOptions& options) {
    WebSocketUrl url = start;
    // With max_redirects 2, the redirects met at counts 0 and 1 are followed and one at count 2
    // fails, so at most three requests are sent.
    for (int redirects = 0;; ++redirects) {
        auto stream = open_stream(url, options);
        if (!stream) return err(stream.error());
        // A new key for each attempt, so the answer of an earlier hop cannot match.
        auto key_bytes = random_bytes<16>();
        std::string key =
            base64_encode(std::string_view(reinterpret_cast<const char*>(key_bytes.data()), 16));
        std::string request = fmt::format(
            "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n\r\n",
            url.target, url.host_header(), key);
        auto written = (*stream)->write_all(request);
        if (!written) return err(fmt::format("Handshake-Anfrage: {}", written.error()));

        BoundedReader reader(**stream, options.max_message);
        // One deadline for the whole head, so a server that sends it line by line gains no extra
        // time.
        auto head = read_answer_head(reader, Clock::now() + options.io_timeout);
        if (!head) return err(fmt::format("Handshake-Antwort: {}", head.error()));
        if (head->status == 101) {
            auto checked = check_upgrade(*head, key);
            if (!checked) return err(checked.error());
            // Moves the pointer, not the stream object itself, so the reader built on it can still
            // be asked for its bytes in the next line.
            std::unique_ptr<WebSocket> ws(new WebSocket(std::move(*stream), options));
            ws->reader_.feed(reader.take_buffered());  // frames sent right behind the answer
            return ws;
        }
        const std::string* location = head->header("location");
        if (!is_redirect(head->status) || !location)
            return err(fmt::format("HTTP-Antwort statt Upgrade: '{}'",
                                   lossy_utf8(std::string_view(head->status_line).substr(0, 120))));
        if (redirects >= options.max_redirects)
            return err(fmt::format("Zu viele Weiterleitungen (höchstens {})", options.max_redirects));
        auto next = redirect_target(url, *location);
        if (!next) return err(next.error());
        url = std::move(*next);
    }
}

Status WebSocket::send(Opcode opcode, std::string_view payload) {
    // Each call draws a new mask; reusing one would make the masked bytes predictable.
    auto written = stream_->write_all(encode_client_frame(opcode, payload, random_bytes<4>()));
    if (!written) return err(written.error());
    return ok_status();
}

void WebSocket::close() {
    if (!send_close()) return;
    // Fixed before the loop, so a peer that keeps sending cannot delay the end. Messages that
    // arrive before its Close are dropped.
    const auto deadline = Clock::now() + options_.io_timeout;
    for (;;) {
        auto message = read_message_until(deadline);
        if (!message || message->kind == MessageKind::Close) return;
    }
}

Result<Message> WebSocket::read_message_until(Clock::time_point deadline) {
    char chunk[kReadChunk];
    for (;;) {
        // Asked before reading: a complete message may already be buffered, and a read would then
        // wait for bytes that need not come.
        auto next = reader_.next();
        if (!next) return err(next.error());
        if (*next) return std::move(**next);
        // Rounded down to whole milliseconds, so less than one left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return err(socket_error_text(ETIMEDOUT));
        // Set anew each round so that all reads together keep to the deadline. The shortened
        // time-out remains on the stream afterwards.
        stream_->set_read_timeout(left);
        auto n = stream_->read_some(chunk, sizeof chunk);
        if (!n) return err(n.error());
        if (*n == 0) return err("Verbindung ohne Close-Frame beendet");
        reader_.feed(std::string_view(chunk, *n));
    }
}

Result<std::optional<Message>> WebSocket::poll_message() {
    char chunk[kReadChunk];
    for (;;) {
        auto next = reader_.next();
        if (!next) return err(next.error());
        // Returns one message at a time; further ones stay in reader_ for the next call.
        if (*next) return std::move(*next);
        auto n = stream_->read_available(chunk, sizeof chunk);
        if (!n) return err(n.error());
        // Nothing has arrived, which is no error; bytes of an unfinished message stay in reader_.
        // The 0 tested next is the end of the stream instead.
        if (!*n) return std::optional<Message>();
        if (**n == 0) return err("Verbindung ohne Close-Frame beendet");
        reader_.feed(std::string_view(chunk, **n));
    }
}

}  // namespace velmora::net
