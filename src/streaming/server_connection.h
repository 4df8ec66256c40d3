// Opening a connection to a streaming server: the steps the source targets and the title updates
// share, with the messages they share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/net/byte_stream.h"
#include "platform/net/socket.h"

namespace velmora::streaming {

// Runs the TLS handshake on `socket`, verifying `host`. Fails with "TLS-Connector init: {}" or
// "TLS-Handshake mit {} fehlgeschlagen: {}"; the socket is closed then.
Result<std::unique_ptr<net::ByteStream>> start_tls(net::TcpSocket socket, std::string_view host);

// The mount as a request path: trimmed, "/live" when empty, a leading "/" added when missing.
std::string mount_path(std::string_view mount);

// "Authorization: Basic ..." value for the source user.
std::string source_authorization(std::string_view password);

}  // namespace velmora::streaming
