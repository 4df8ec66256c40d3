/*
 * Carries an MP3 stream to a Shoutcast v1 server over plain TCP. connect resolves the host, sends
 * the password, waits for read_v1_handshake to accept the reply and only then sends the ICY
 * headers. The socket stays local until all of this has succeeded, so write can find one in
 * socket_ only after a complete handshake. Each failing step returns its own error text.
 */
#include "streaming/shoutcast_v1_target.h"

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
constexpr std::string_view kLog = "velmora_studio_lib::streaming::shoutcast";
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kIoTimeout = std::chrono::seconds(30);
}  // namespace

Result<ShoutcastV1Url> parse_shoutcast_v1_url(std::string_view server_url) {
    auto scheme = net::split_scheme(trim_white_space(server_url), {{"http://", false}, {"https://", true}});
    auto host_port = net::split_host_port(net::split_host_path(scheme.rest).host_part);
    if (!host_port) return err(host_port.error());
    if (host_port->host.empty()) return err("Host ist leer");
    return ShoutcastV1Url{host_port->host, host_port->port.value_or(8001),
                          scheme.scheme && scheme.scheme->tls};
}

// Name and genre lose their line breaks, since one inside a value would start a new header or end
// the block early. The empty line at the end closes the block; the MP3 data follows directly.
std::string build_icy_headers(const StreamConfig& c) {
    return fmt::format(
        "icy-name:{}\r\nicy-genre:{}\r\nicy-pub:1\r\nicy-br:{}\r\nicy-url:{}\r\n"
        "icy-audio-info:ice-samplerate={};ice-channels={};ice-bitrate={}\r\ncontent-type:audio/mpeg\r\n\r\n",
        strip_crlf(c.station_name), strip_crlf(c.genre), c.bitrate_kbps, kMakerUrl, c.sample_rate, c.channels,
        c.bitrate_kbps);
}

Result<std::string> ShoutcastV1Target::connect() {
    auto url = parse_shoutcast_v1_url(config_.server_url);
    if (!url) return err(url.error());
    if (url->said_https)
        log::warn(kLog, "[{}] Die Server-URL nennt https://, Shoutcast v1 sendet aber immer unverschlüsselt",
                  label_);
    std::string host_port = fmt::format("{}:{}", url->host, url->port);

    auto resolved = net::resolve(url->host, url->port);
    if (!resolved) return err(fmt::format("DNS-Lookup für {}: {}", host_port, resolved.error()));
    if (resolved->empty()) return err(fmt::format("Keine IP für {} gefunden", host_port));
    auto connected = net::connect_any(net::ipv4_first(std::move(*resolved)), kConnectTimeout, nullptr);
    if (!connected)
        return err(fmt::format("TCP-Connect zu {} fehlgeschlagen: {}", host_port, connected.error()));
    log::info(kLog, "[{}] TCP-Connect OK zu {}", label_, connected->address.text());
    net::TcpSocket& socket = connected->socket;
    configure_source_socket(socket, kIoTimeout);

    auto sent = socket.write_all(config_.source_password + "\r\n");
    if (!sent) return err(fmt::format("PW-Write fehlgeschlagen: {}", sent.error()));

    // The reply is read through a second handle that lasts only for this call; `socket` is the one
    // that is kept for writing.
    auto read_handle = socket.duplicate();
    if (!read_handle) return err(fmt::format("Socket-Clone: {}", read_handle.error()));
    auto reply = read_v1_handshake(*read_handle, kIoTimeout);
    if (!reply) return err(reply.error());
    auto headers = socket.write_all(build_icy_headers(config_));
    if (!headers) return err(fmt::format("ICY-Header-Write fehlgeschlagen: {}", headers.error()));
    // Drops a connection left from an earlier connect, so that at most one is held. It comes last,
    // so a failed attempt does not touch the old one.
    close();
    socket_ = std::move(socket);
    return fmt::format("{} (handshake: {})", label_, *reply);
}

Result<std::string> read_v1_handshake(net::ByteStream& stream, std::chrono::seconds timeout) {
    net::BoundedReader reader(stream);
    auto line = reader.read_line(net::BoundedReader::Clock::now() + timeout);
    if (!line) return err(fmt::format("Handshake-Read fehlgeschlagen: {}", line.error()));
    std::string reply(trim_white_space(*line));

    std::string lower = ascii_lower(reply);
    // The whole trimmed line must match: "OK2" is accepted in either case, but "OK welcome" ends
    // up as an unexpected reply.
    if (lower == "ok" || lower == "ok2") {
        // One new deadline covers all the remaining lines together, so a server that keeps sending
        // them cannot stretch the wait. An empty line, an empty read or an error ends the loop,
        // and none of them undoes the acceptance.
        auto deadline = net::BoundedReader::Clock::now() + timeout;
        for (;;) {
            auto more = reader.read_line(deadline);
            if (!more || more->empty() || *more == "\n" || *more == "\r\n") break;
        }
        return reply;
    }
    if (unicode_lower(reply).find("invalid password") != std::string::npos)
        return err(fmt::format("Server lehnt Passwort ab: '{}'", reply));
    if (!reply.empty())
        return err(fmt::format("Unerwartete Handshake-Antwort: '{}' (kein Shoutcast-Server auf diesem Port?)",
                               reply));
    // Reached when the trimmed line is empty, which includes a line of nothing but white space.
    return err("Server hat keine Antwort geschickt (falscher Port? Server nicht Shoutcast?)");
}

Status ShoutcastV1Target::write(const EncodedChunk& chunk) {
    if (!socket_) return err(kNotConnected);
    auto sent =
        socket_->write_all(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    // socket_ stays set after a failure; the stream loop calls close next.
    if (!sent) return err("Write: " + sent.error());
    return ok_status();
}

void ShoutcastV1Target::close() {
    // Makes a repeated close harmless, which the stream loop relies on when the channel ends.
    if (!socket_) return;
    socket_->shutdown_both();
    socket_.reset();
}

}  // namespace velmora::streaming
