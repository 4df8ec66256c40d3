// Title updates: one short HTTP/1.0 GET per title to the admin interface of a streaming server
// (Icecast's /admin/metadata or the Shoutcast-style /admin.cgi).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/net/byte_stream.h"
#include "platform/net/socket.h"
#include "streaming/server_connection.h"

namespace velmora::streaming {

enum class TitleFamily { Icecast, ShoutcastV1, ShoutcastV2, Native };

// By the protocol name, white space trimmed and lower-cased; every unknown name is Icecast.
TitleFamily title_family(std::string_view protocol);

struct TitleUrl : ServerUrl {
    bool listener_port = false;  // the Shoutcast v1 source port was turned into its listener port
};

// "https://", "http://", "wss://", "ws://" or no scheme; default port 8000 (8443 with TLS) without a
// path, 80 (443) with one; for Shoutcast v1 without a path a named port p >= 2 becomes p - 1.
Result<TitleUrl> parse_title_url(std::string_view server_url, TitleFamily family);

// Query-value encoding: unreserved ASCII kept, every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// The request path with its query, as sent.
std::string title_request_path(TitleFamily family, const TitleUrl& url, std::string_view mount,
                               std::string_view title, std::string_view source_password,
                               std::optional<uint32_t> shoutcast_sid);

// Reads the admin interface's whole answer: its status line when the update was taken, else the
// refusal text with an excerpt of the body.
Result<std::string> read_title_answer(net::ByteStream& stream, std::chrono::seconds timeout);

// The one address a title update goes to: the resolver's first IPv4 address, else its first IPv6.
Result<net::SocketAddress> resolve_host(std::string_view host_and_port_text, std::string_view host,
                                        uint16_t port);

// Sends the title and answers the server's status line, or one error message. The Shoutcast families
// use `shoutcast_sid` (1 when none) and send the source password as "pass" as well.
Result<std::string> update_stream_title(std::string_view server_url, std::string_view mount,
                                        std::string_view source_password, std::string_view title,
                                        std::string_view protocol,
                                        std::optional<uint32_t> shoutcast_sid = std::nullopt);

}  // namespace velmora::streaming
