// Pieces of a server URL as the stream targets and title updates read it: an optional scheme, a host
// part with an optional port, a path. Each user keeps its own rules for schemes and default ports and
// builds them from these pieces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velmora::net {

struct Scheme {
    std::string_view prefix;  // "https://", compared exactly (lower case)
    bool tls;
};

struct SchemeSplit {
    std::optional<Scheme> scheme;  // the first prefix that matched, none when none did
    std::string_view rest;
};

// Removes the first of `schemes` that `url` begins with.
SchemeSplit split_scheme(std::string_view url, const std::vector<Scheme>& schemes);

struct HostPath {
    std::string_view host_part;  // text before the first "/"
    std::string_view path;       // from that "/" on, every trailing "/" removed; empty without "/"
};

HostPath split_host_path(std::string_view rest);

struct HostPort {
    std::string host;
    std::optional<uint16_t> port;  // none when the host part has no ":"
};

// Splits at the last ":" (so "[::1]:8000" gives "[::1]" and 8000). Fails with "Port ungültig: {}"
// and the reason of the number conversion.
Result<HostPort> split_host_port(std::string_view host_part);

// An unsigned 16-bit decimal number, one leading "+" allowed. Fails with the reason:
// "cannot parse integer from empty string", "invalid digit found in string" or
// "number too large to fit in target type".
Result<uint16_t> parse_port(std::string_view text);

}  // namespace velmora::net
