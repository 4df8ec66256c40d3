/*
 * Sends one title update to a streaming server's admin interface and judges the reply by its
 * status line. update_stream_title() first maps the protocol name to a family, which then decides
 * the port in parse_title_url() and the path and query in title_request_path(). The request goes
 * to a single resolved address, over TLS when the URL asks for it, and the answer is read to its
 * end. No state is kept between calls: each update opens its own connection and drops it on
 * return.
 */
#include "streaming/metadata.h"

#include <fmt/format.h>

#include <chrono>

#include "common/log.h"
#include "common/text.h"
#include "platform/net/bounded_reader.h"
#include "platform/net/url.h"
#include "streaming/server_connection.h"
#include "streaming/stream_text.h"

namespace velmora::streaming {

namespace {
constexpr std::string_view kLog = "velmora_studio_lib::metadata";
constexpr auto kTimeout = std::chrono::seconds(10);
constexpr size_t kBodyExcerptChars = 200;

// The spaces keep a 200 inside a longer number from counting. The second test covers a line
// without a reason phrase, "HTTP/1.0 200", which has no space left after trimming.
bool is_success(std::string_view status) {
    return status.find(" 200 ") != std::string_view::npos || status.ends_with(" 200");
}

// The text after the first blank line up to the next one, cut to 200 characters and trimmed.
std::string body_excerpt(std::string_view answer) {
    size_t start = answer.find("\r\n\r\n");
    if (start == std::string_view::npos) return {};
    std::string_view body = answer.substr(start + 4);
    // Without a second blank line find() gives npos, and substr() then keeps the whole body.
    body = body.substr(0, body.find("\r\n\r\n"));
    return std::string(trim_white_space(take_chars(body, kBodyExcerptChars)));
}
}  // namespace

TitleFamily title_family(std::string_view protocol) {
    std::string name = normalise_protocol(protocol);
    // A bare "shoutcast" counts as version 1, which matters beyond the query: only that family has
    // its port shifted in parse_title_url().
    if (name == "sc1" || name == "dnas1" || name == "shoutcast" || name == "shoutcast1")
        return TitleFamily::ShoutcastV1;
    if (name == "sc2" || name == "dnas2" || name == "shoutcast2") return TitleFamily::ShoutcastV2;
    if (name == "native" || name == "velmora-native") return TitleFamily::Native;
    return TitleFamily::Icecast;
}

Result<TitleUrl> parse_title_url(std::string_view server_url, TitleFamily family) {
    // The WebSocket schemes are accepted although the update is sent as plain HTTP; they only
    // decide whether TLS is used.
    auto parsed = parse_server_url(
        server_url, {{"https://", true}, {"http://", false}, {"wss://", true}, {"ws://", false}});
    if (!parsed) return err(parsed.error());
    TitleUrl url{std::move(*parsed)};
    // A named port 8001 without a path becomes 8000. A default port or a URL with a path stays
    // untouched, and the lower bound of 2 keeps the result from reaching 0.
    if (family == TitleFamily::ShoutcastV1 && url.path.empty() && url.port_named && url.port >= 2) {
        url.port -= 1;
        url.listener_port = true;
    }
    return url;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    for (char ch : text) {
        // char may be signed, so bytes from 0x80 up need this cast to be compared and printed as 0
        // to 255. A "ü" in UTF-8 becomes %C3%BC, a space %20.
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep)
            out += ch;
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The title, mount and password are encoded here, so callers pass them raw; encoding them
// beforehand would turn each % into %25. Outside the Icecast family the result contains the source
// password.
std::string title_request_path(TitleFamily family, const TitleUrl& url, std::string_view mount,
                               std::string_view title, std::string_view source_password,
                               std::optional<uint32_t> shoutcast_sid) {
    std::string song = percent_encode(title);
    std::string query;
    switch (family) {
        case TitleFamily::Icecast:
            // Without a charset Icecast reads the title of an MP3 mount as ISO-8859-1, so every character
            // beyond ASCII would reach the listeners garbled; servers that do not know it ignore it.
            query = fmt::format("/admin/metadata?mount={}&mode=updinfo&song={}&charset=UTF-8",
                                percent_encode(mount_path(mount)), song);
            break;
        case TitleFamily::Native:
            // The stream is fixed at 1 here; shoutcast_sid has no effect for this family.
            query = fmt::format("/admin.cgi?sid=1&mode=updinfo&song={}&pass={}", song,
                                percent_encode(source_password));
            break;
        case TitleFamily::ShoutcastV1:
        case TitleFamily::ShoutcastV2:
            // Shoutcast-style admin interfaces read the password from "pass" and the stream from "sid".
            query = fmt::format("/admin.cgi?sid={}&mode=updinfo&song={}&pass={}", shoutcast_sid.value_or(1),
                                song, percent_encode(source_password));
            break;
    }
    // A path in the server URL becomes a prefix: "/radio" gives "/radio/admin.cgi?...".
    return url.path + query;
}

// `text` serves the error messages only. The emptiness check has to stay ahead of front(), which
// is undefined on an empty list.
Result<net::SocketAddress> resolve_host(std::string_view text, std::string_view host, uint16_t port) {
    auto resolved = net::resolve(host, port);
    if (!resolved) return err(fmt::format("DNS-Lookup {}: {}", text, resolved.error()));
    auto ordered = net::ipv4_first(std::move(*resolved));
    if (ordered.empty()) return err(fmt::format("Keine IP für {} gefunden", text));
    return ordered.front();
}

// A blank title is refused before any network work. The title is trimmed only for that test and is
// sent with its outer spaces.
Result<std::string> update_stream_title(std::string_view server_url, std::string_view mount,
                                        std::string_view source_password, std::string_view title,
                                        std::string_view protocol, std::optional<uint32_t> shoutcast_sid) {
    if (trim_white_space(title).empty()) return err("Titel darf nicht leer sein");
    TitleFamily family = title_family(protocol);
    auto url = parse_title_url(server_url, family);
    if (!url) return err(url.error());
    if (url->listener_port)
        log::info(kLog, "Metadata-Port für Shoutcast v1 von Source auf Listener umgerechnet: {}", url->port);

    // HTTP/1.0 with "Connection: close" asks the server to end its answer by closing. The
    // read_to_end() below depends on that, as no Content-Length is evaluated.
    std::string request = fmt::format(
        "GET {} HTTP/1.0\r\nHost: {}:{}\r\nAuthorization: {}\r\nUser-Agent: Velmora-Studio/0.1 (+{})\r\n"
        "Connection: close\r\n\r\n",
        title_request_path(family, *url, mount, title, source_password, shoutcast_sid), url->host, url->port,
        source_authorization(source_password), kMakerUrl);

    std::string host_port = fmt::format("{}:{}", url->host, url->port);
    auto address = resolve_host(host_port, url->host, url->port);
    if (!address) return err(address.error());
    auto socket = net::TcpSocket::connect(*address, kTimeout);
    if (!socket) return err(fmt::format("TCP-Connect {} fehlgeschlagen: {}", host_port, socket.error()));
    // Set while the socket is still at hand; the branch below moves it into the stream.
    socket->configure(kTimeout, kTimeout, false);

    std::unique_ptr<net::ByteStream> stream;
    if (url->tls) {
        auto tls = start_tls(std::move(*socket), url->host);
        if (!tls) return err(tls.error());
        stream = std::move(*tls);
    } else {
        stream = std::make_unique<net::TcpSocket>(std::move(*socket));
    }

    auto written = stream->write_all(request);
    if (!written) return err("Request-Write: " + written.error());
    net::BoundedReader reader(*stream);
    // One deadline of 10 s covers the whole answer. If this read fails, the update is reported as
    // failed without looking at a status line.
    auto answer = reader.read_to_end(net::BoundedReader::Clock::now() + kTimeout);
    if (!answer) return err("Response-Read: " + answer.error());
    // Checks the body as well as the status line, since both can end up in the returned text.
    if (!is_valid_utf8(*answer)) return err("Response-Read: stream did not contain valid UTF-8");

    std::string_view first = *answer;
    // An answer without a line feed is taken whole as the status line.
    first = first.substr(0, first.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    std::string status(trim_white_space(first));
    if (is_success(status)) return status;
    return err(fmt::format("Server-Ablehnung: '{}' ({})", status, body_excerpt(*answer)));
}

}  // namespace velmora::streaming
