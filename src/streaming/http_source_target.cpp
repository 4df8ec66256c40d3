/*
 * Opens a source connection to a streaming server with one HTTP request and then sends the encoded
 * audio as that request's body on the same stream. connect() parses the URL, resolves and
 * connects, adds TLS when the scheme asks for it, sends the head and lets read_source_answer()
 * judge the reply. Only an accepted stream is stored in connection_, which write() uses and
 * close() drops. The two kinds of server share this path and differ in the method, label and
 * stream ID set by the constructor.
 */
#include "streaming/http_source_target.h"

#include <fmt/format.h>

#include <chrono>

#include "common/log.h"
#include "common/text.h"
#include "platform/net/bounded_reader.h"
#include "platform/net/socket.h"
#include "platform/net/url.h"
#include "streaming/server_connection.h"
#include "streaming/stream_text.h"

namespace velmora::streaming {

namespace {
constexpr std::string_view kLog = "velmora_studio_lib::streaming::icecast";
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kIoTimeout = std::chrono::seconds(30);
constexpr size_t kBodyExcerptChars = 200;

// Accepts the blank line bare, with LF or with CRLF, so the test works whether or not the line
// still carries its ending.
bool is_end_of_head(const std::string& line) { return line.empty() || line == "\n" || line == "\r\n"; }
}  // namespace

Result<SourceUrl> parse_source_url(std::string_view server_url) {
    return parse_server_url(server_url, {{"https://", true}, {"http://", false}});
}

std::string build_source_request(const StreamConfig& c, std::string_view method, std::optional<uint32_t> sid,
                                 const SourceUrl& url) {
    // The line brings its own CRLF. Without an ID it vanishes completely, since a blank line at
    // this place would end the head before Ice-Name.
    std::string sid_line = sid ? fmt::format("SID: {}\r\n", *sid) : std::string();
    return fmt::format(
        "{} {}{} HTTP/1.1\r\nHost: {}:{}\r\nAuthorization: {}\r\nUser-Agent: Velmora-Studio/0.1 (+{})\r\n"
        "Content-Type: audio/mpeg\r\nContent-Length: 2147483647\r\n{}Ice-Name: {}\r\nIce-Genre: {}\r\n"
        "Ice-Bitrate: {}\r\nIce-Public: 1\r\nIce-Audio-Info: bitrate={};channels={};samplerate={}\r\n\r\n",
        method, url.path, mount_path(c.mount), url.host, url.port, source_authorization(c.source_password),
        kMakerUrl, sid_line, strip_crlf(c.station_name), strip_crlf(c.genre), c.bitrate_kbps, c.bitrate_kbps,
        c.channels, c.sample_rate);
}

HttpSourceTarget::HttpSourceTarget(StreamConfig config, Kind kind) : config_(std::move(config)) {
    if (kind == Kind::Icecast) {
        method_ = "PUT";
        label_ = "Icecast 2 Source";
    } else {
        method_ = "POST";
        label_ = "Shoutcast v2 Source";
        // Only this kind sends a stream ID; for Icecast sid_ stays empty even when the
        // configuration holds one.
        sid_ = config_.shoutcast_sid;
    }
}

// Returns the server's status line. Each early return leaves connection_ as it was, because socket
// and stream are locals until the server has accepted.
Result<std::string> HttpSourceTarget::connect() {
    auto url = parse_source_url(config_.server_url);
    if (!url) return err(url.error());
    std::string host_port = fmt::format("{}:{}", url->host, url->port);

    auto resolved = net::resolve(url->host, url->port);
    if (!resolved)
        return err(fmt::format("DNS-Lookup für {} fehlgeschlagen: {}", host_port, resolved.error()));
    if (resolved->empty()) return err(fmt::format("Keine IP für {} gefunden", host_port));
    // The callback only logs an address that failed; the error returned below carries the text of
    // the last attempt.
    auto connected = net::connect_any(net::ipv4_first(std::move(*resolved)), kConnectTimeout,
                                      [&](const net::SocketAddress& a, const std::string& e) {
                                          log::warn(kLog, "[{}] Connect zu {} failed, probiere nächste: {}",
                                                    label_, a.text(), e);
                                      });
    if (!connected)
        return err(fmt::format("TCP-Connect zu {} fehlgeschlagen. Alle IPs probiert, letzter Fehler: {}",
                               host_port, connected.error()));
    log::info(kLog, "[{}] TCP-Connect OK zu {}", label_, connected->address.text());
    // Has to come before the branch below, which moves the socket into the TLS or plain stream.
    configure_source_socket(connected->socket, kIoTimeout);

    std::unique_ptr<net::ByteStream> stream;
    if (url->tls) {
        auto tls = start_tls(std::move(connected->socket), url->host);
        if (!tls) return err(tls.error());
        log::info(kLog, "[{}] TLS-Handshake OK mit {}", label_, url->host);
        stream = std::move(*tls);
    } else {
        stream = std::make_unique<net::TcpSocket>(std::move(connected->socket));
    }

    auto written = stream->write_all(build_source_request(config_, method_, sid_, *url));
    if (!written) return err(fmt::format("Request-Write fehlgeschlagen: {}", written.error()));

    auto answer = read_source_answer(*stream, kIoTimeout);
    if (answer) connection_ = std::move(stream);
    return answer;
}

// The first line decides between success and refusal, and what follows gets a fresh deadline. With
// a timeout of 30 s the call may therefore take about 60 s.
Result<std::string> read_source_answer(net::ByteStream& stream, std::chrono::seconds timeout) {
    net::BoundedReader reader(stream);
    auto first = reader.read_line(net::BoundedReader::Clock::now() + timeout);
    if (!first) return err(fmt::format("Response-Read fehlgeschlagen: {}", first.error()));
    std::string status(trim_white_space(*first));

    // "HTTP/1.0 200 OK" passes by its 200, a reply such as "OK2" by its start.
    if (status.find("200") != std::string::npos || status.starts_with("OK")) {
        // One deadline covers all header lines together, so slow lines do not extend it.
        auto deadline = net::BoundedReader::Clock::now() + timeout;
        for (;;) {
            auto line = reader.read_line(deadline);
            // A failed read also just ends the loop: the status line has already settled that the
            // source was taken.
            if (!line || is_end_of_head(*line)) break;
        }
        return status;
    }

    auto rest = reader.read_to_end(net::BoundedReader::Clock::now() + timeout);
    // When reading to the end fails, for example because the server keeps the connection open, the
    // part already received still goes into the error message.
    std::string body = rest ? std::move(*rest) : reader.take_buffered();
    if (!is_valid_utf8(body)) body.clear();
    return err(fmt::format("Server-Ablehnung: '{}' (Body: {})", status, take_chars(body, kBodyExcerptChars)));
}

// The chunk goes out as it is, without framing. A failed write leaves connection_ set until
// close().
Status HttpSourceTarget::write(const EncodedChunk& chunk) {
    if (!connection_) return err(kNotConnected);
    auto written =
        connection_->write_all(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    if (!written) return err("Write: " + written.error());
    return ok_status();
}

}  // namespace velmora::streaming
