// Opening a connection to a streaming server: the steps the source targets and the title updates
// share, with the messages they share.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/net/byte_stream.h"
#include "platform/net/socket.h"
#include "platform/net/url.h"

namespace velmora::streaming {

// A server URL as the HTTP-style connections read it.
struct ServerUrl {
    std::string host;
    uint16_t port = 0;
    std::string path;  // without trailing "/"
    bool tls = false;
    bool port_named = false;  // the URL names the port (else it is the default)
};

// One of `schemes` (or none), host, optional port, optional path. Default port 8000 (8443 with TLS)
// without a path, 80 (443) with one. Fails with "Port ungültig: {}" or "Host ist leer".
Result<ServerUrl> parse_server_url(std::string_view server_url, const std::vector<net::Scheme>& schemes);

// Runs the TLS handshake on `socket`, verifying `host`. Fails with "TLS-Connector init: {}" or
// "TLS-Handshake mit {} fehlgeschlagen: {}"; the socket is closed then.
Result<std::unique_ptr<net::ByteStream>> start_tls(net::TcpSocket socket, std::string_view host);

// How long sent data may stay unacknowledged, or a silent server unprobed, before a source connection
// counts as lost.
inline constexpr std::chrono::seconds kDeadLinkLimit{10};

// Socket options of every source connection: read and write time-outs, no-delay, and a link that
// dies silently noticed after 10 s of unacknowledged data (the stream loop then reconnects) instead
// of after the whole write time-out.
void configure_source_socket(net::TcpSocket& socket, std::chrono::milliseconds io_timeout);

// The mount as a request path: trimmed, "/live" when empty, a leading "/" added when missing.
std::string mount_path(std::string_view mount);

// "Authorization: Basic ..." value for the source user.
std::string source_authorization(std::string_view password);

}  // namespace velmora::streaming
