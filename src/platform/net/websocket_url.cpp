/*
 * Splits a WebSocket address into the parts a connection needs and renders addresses as text.
 * split_authority does the first cut both for parse_websocket_url, which validates the pieces, and
 * for url_without_secrets, which rejects nothing. The members of WebSocketUrl rebuild text from
 * the parsed fields.
 */
#include "platform/net/websocket_url.h"

#include <fmt/format.h>

#include "common/text.h"
#include "platform/net/url.h"

namespace velmora::net {

namespace {

uint16_t default_port(bool tls) { return tls ? 443 : 80; }

struct Authority {
    std::string_view authority;  // without user-info
    std::string_view rest;       // path, query, fragment
};

// Only an '@' before the first '/', '?' or '#' ends a user-info, and the last such one counts:
// "a@b@host:81/x@y" gives "host:81" and "/x@y". Both views point into the caller's text, which has
// to outlive them.
Authority split_authority(std::string_view after_scheme) {
    size_t end = after_scheme.find_first_of("/?#");
    std::string_view authority = after_scheme.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view() : after_scheme.substr(end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    return {authority, rest};
}

}  // namespace

std::string WebSocketUrl::shown() const {
    std::string_view path = target;
    path = path.substr(0, path.find('?'));
    return fmt::format("{}://{}{}", tls ? "wss" : "ws", host_header(), path);
}

std::string WebSocketUrl::host_header() const {
    if (port == default_port(tls)) return host;
    return fmt::format("{}:{}", host, port);
}

Result<WebSocketUrl> parse_websocket_url(std::string_view url) {
    WebSocketUrl out;
    std::string lower = ascii_lower(url.substr(0, 6));
    if (lower.starts_with("wss://")) {
        out.tls = true;
        url.remove_prefix(6);
    } else if (lower.starts_with("ws://")) {
        url.remove_prefix(5);
    } else {
        return err("Schema ist nicht ws:// oder wss://");
    }
    auto [authority, rest] = split_authority(url);
    if (rest.find('#') != std::string_view::npos) return err("Fragment nicht erlaubt");

    std::string_view host = authority;
    std::optional<std::string_view> port_text;
    // Colons inside an IPv6 literal do not start a port, so the port is looked for after the ']':
    // "[::1]:9000" gives the host "[::1]" and the port text "9000".
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return err("Host ungültig");
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return err("Host ungültig");
            port_text = after.substr(1);
        }
    } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    if (host.empty() || host == "[]") return err("Host fehlt");
    // A line break in the host would split the Host header; the same check on the path below
    // protects the request line.
    if (host.find_first_of(" \t\r\n") != std::string_view::npos) return err("Host ungültig");
    out.host = std::string(host);
    out.port = default_port(out.tls);
    if (port_text) {
        auto port = parse_port(*port_text);
        if (!port) return err("Port ungültig: " + port.error());
        out.port = *port;
    }
    if (rest.find_first_of(" \t\r\n") != std::string_view::npos) return err("Pfad ungültig");
    // The request line needs a path: an empty rest becomes "/", and "?k=1" becomes "/?k=1".
    out.target = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
    return out;
}

std::string url_without_secrets(std::string_view url) {
    size_t scheme_end = url.find("://");
    std::string_view scheme;
    if (scheme_end != std::string_view::npos) {
        scheme = url.substr(0, scheme_end + 3);
        url.remove_prefix(scheme_end + 3);
    }
    auto [authority, rest] = split_authority(url);
    rest = rest.substr(0, rest.find_first_of("?#"));
    return fmt::format("{}{}{}", scheme, authority, rest);
}

}  // namespace velmora::net
