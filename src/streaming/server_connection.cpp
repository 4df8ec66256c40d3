#include "streaming/server_connection.h"

#include <fmt/format.h>

#include "platform/net/base64.h"
#include "platform/net/tls.h"
#include "streaming/stream_text.h"

namespace velmora::streaming {

Result<std::unique_ptr<net::ByteStream>> start_tls(net::TcpSocket socket, std::string_view host) {
    // Every answer of a streaming server is read up to a line or to its end, and servers often close
    // without close_notify.
    auto context = net::TlsClientContext::create({.accept_eof_without_close_notify = true});
    if (!context) return err(fmt::format("TLS-Connector init: {}", context.error()));
    auto stream = net::TlsStream::handshake(*context, std::move(socket), host);
    if (!stream) return err(fmt::format("TLS-Handshake mit {} fehlgeschlagen: {}", host, stream.error()));
    return std::unique_ptr<net::ByteStream>(std::move(*stream));
}

std::string mount_path(std::string_view mount) {
    std::string_view m = trim_white_space(mount);
    if (m.empty()) return "/live";
    if (m.front() != '/') return "/" + std::string(m);
    return std::string(m);
}

std::string source_authorization(std::string_view password) {
    return "Basic " + net::base64_encode("source:" + std::string(password));
}

}  // namespace velmora::streaming
