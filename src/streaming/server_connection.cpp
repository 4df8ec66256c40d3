/*
 * Supplies the pieces from which a connection to a streaming server is built: reading the URL,
 * wrapping a connected socket in TLS, setting the socket options, and forming the mount path and
 * the login value. The functions keep no state between calls, so the caller decides their order
 * and carries the results from one to the next.
 */
#include "streaming/server_connection.h"

#include <fmt/format.h>

#include "platform/net/base64.h"
#include "platform/net/tls.h"
#include "streaming/stream_text.h"

namespace velmora::streaming {

Result<ServerUrl> parse_server_url(std::string_view server_url, const std::vector<net::Scheme>& schemes) {
    auto scheme = net::split_scheme(trim_white_space(server_url), schemes);
    auto parts = net::split_host_path(scheme.rest);
    auto host_port = net::split_host_port(parts.host_part);
    if (!host_port) return err(host_port.error());
    ServerUrl url;
    // A URL without a scheme counts as plain, not as TLS.
    url.tls = scheme.scheme && scheme.scheme->tls;
    url.host = host_port->host;
    url.path = std::string(parts.path);
    url.port_named = host_port->port.has_value();
    // The default depends on `tls` and `path`, so both must be set before this line.
    url.port = host_port->port.value_or(url.path.empty() ? (url.tls ? 8443 : 8000) : (url.tls ? 443 : 80));
    if (url.host.empty()) return err("Host ist leer");
    return url;
}

Result<std::unique_ptr<net::ByteStream>> start_tls(net::TcpSocket socket, std::string_view host) {
    // Every answer of a streaming server is read up to a line or to its end, and servers often close
    // without close_notify.
    auto context = net::TlsClientContext::create({.accept_eof_without_close_notify = true});
    if (!context) return err(fmt::format("TLS-Connector init: {}", context.error()));
    // The handshake takes over the socket, so after a failure the caller must connect anew to try
    // again.
    auto stream = net::TlsStream::handshake(*context, std::move(socket), host);
    if (!stream) return err(fmt::format("TLS-Handshake mit {} fehlgeschlagen: {}", host, stream.error()));
    return std::unique_ptr<net::ByteStream>(std::move(*stream));
}

void configure_source_socket(net::TcpSocket& socket, std::chrono::milliseconds io_timeout) {
    socket.configure(io_timeout, io_timeout, true);
    socket.fail_on_dead_link(kDeadLinkLimit);
}

std::string mount_path(std::string_view mount) {
    std::string_view m = trim_white_space(mount);
    if (m.empty()) return "/live";
    if (m.front() != '/') return "/" + std::string(m);
    return std::string(m);
}

std::string source_authorization(std::string_view password) {
    // The user name is fixed and the password goes in unchanged: "abc" is encoded as "source:abc".
    return "Basic " + net::base64_encode("source:" + std::string(password));
}

}  // namespace velmora::streaming
