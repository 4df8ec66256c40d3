/*
 * Cuts a URL into scheme, host, port and path by plain text search; nothing is decoded, and the
 * views returned by split_scheme and split_host_path point into the caller's text, which must
 * outlive them.
 */
#include "platform/net/url.h"

namespace velmora::net {

SchemeSplit split_scheme(std::string_view url, const std::vector<Scheme>& schemes) {
    for (const Scheme& s : schemes)
        if (url.starts_with(s.prefix)) return {s, url.substr(s.prefix.size())};
    return {std::nullopt, url};
}

HostPath split_host_path(std::string_view rest) {
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {rest, {}};
    // "h/a/b//" gives the path "/a/b"; "h/" gives an empty one, just like "h".
    std::string_view path = rest.substr(slash);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return {rest.substr(0, slash), path};
}

Result<uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    else if (text.empty())
        return err("cannot parse integer from empty string");
    // Reached by a lone "+".
    if (text.empty()) return err("invalid digit found in string");
    uint32_t value = 0;
    for (char c : text) {  // left to right: the first fault met decides the reason
        if (c < '0' || c > '9') return err("invalid digit found in string");
        value = value * 10 + uint32_t(c - '0');
        // Tested after each digit, so value stays below 655360 and cannot wrap; "99999x" fails for
        // its size before the x is seen.
        if (value > 0xFFFF) return err("number too large to fit in target type");
    }
    return uint16_t(value);
}

Result<HostPort> split_host_port(std::string_view host_part) {
    size_t colon = host_part.rfind(':');
    if (colon == std::string_view::npos) return HostPort{std::string(host_part), std::nullopt};
    auto port = parse_port(host_part.substr(colon + 1));
    if (!port) return err("Port ungültig: " + port.error());
    return HostPort{std::string(host_part.substr(0, colon)), *port};
}

}  // namespace velmora::net
