// WebSocket addresses: "ws://" or "wss://", an optional user-info (never sent, never shown), a host
// (IPv6 in brackets), an optional port, a path with an optional query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::net {

struct WebSocketUrl {
    bool tls = false;
    std::string host;  // as written; an IPv6 literal keeps its brackets
    uint16_t port = 0;
    std::string target;  // path and query as the request line carries them; at least "/"

    // Scheme, host, the port unless it is the scheme's default, and the path without its query: the
    // form for logs and messages, as a query may carry a key.
    std::string shown() const;
    // The Host header: the host, and the port unless it is the default.
    std::string host_header() const;
};

// Fails with the reason: "Schema ist nicht ws:// oder wss://", "Host fehlt", "Port ungültig: {}",
// "Host ungültig", "Fragment nicht erlaubt".
Result<WebSocketUrl> parse_websocket_url(std::string_view url);

// The URL text without user-info, query and fragment, whatever else it holds: for logging a URL that
// may not even parse.
std::string url_without_secrets(std::string_view url);

}  // namespace velmora::net
