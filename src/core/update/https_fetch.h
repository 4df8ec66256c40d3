// Downloads for the self-update service over libcurl: https only (also after a redirect), the server's
// certificate and name verified against the system's trust store (or the file named by SSL_CERT_FILE),
// bounded time-outs and a size cap. Error texts name what failed; an unreachable server reads
// "could not connect ..." and a missing file "... HTTP 404 (not found)".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace velmora::update {

// A small document (the feed and its signature) into memory, at most max_bytes.
Result<std::string> fetch_text(const std::string& url, uint64_t max_bytes);

// A package into a new file, which must end up exactly `size` bytes long with this SHA-256; the hash is
// taken while the bytes arrive. On failure the file is removed.
Status fetch_file(const std::string& url, const std::filesystem::path& dest, uint64_t size,
                  const std::string& sha256_hex);

}  // namespace velmora::update
