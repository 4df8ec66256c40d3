// Secrets kept at rest in the user's configuration files (stream passwords, API keys).
//
// A protected value is the marker prefix followed by Base64 of a random nonce and the XChaCha20-Poly1305
// ciphertext, sealed with a random per-user key in the per-user data folder (secret.key: folder 0700,
// file 0600, both owned by the user). The value stays in the same JSON string field; a value without the
// marker is plain text from an older or hand-edited file and is used as it is.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::secrets {

inline constexpr std::string_view kMarker = "velmora-secret:v1:";

bool is_protected(std::string_view stored);

// Seals a plain value with the user's key; with create_key, a missing key is made first (the first use).
// Fails with a message (never quoting the value) when the key is missing and may not be made, or cannot
// be created or read safely.
Result<std::string> protect(std::string_view plain, bool create_key = true);

// True for a well-formed protected value whose sealed text is empty: it holds nothing that a key would
// have to open.
bool seals_empty_value(std::string_view stored);

// The plain value of a stored one: plain values come back unchanged; a protected value that cannot be
// opened (another user's file, a lost key, damaged text) fails with a message.
Result<std::string> unprotect(std::string_view stored);

}  // namespace velmora::secrets
