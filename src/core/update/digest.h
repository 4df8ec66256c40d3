// SHA-256 digests and Ed25519 signatures (libsodium), as the release feed and its packages use them.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::update {

// Incremental SHA-256; hex() ends it.
class Sha256 {
  public:
    Sha256();
    void add(const void* data, size_t size);
    std::string hex();

  private:
    crypto_hash_sha256_state state_;
};

std::string sha256_hex(std::string_view bytes);
Result<std::string> sha256_file_hex(const std::filesystem::path& file);

// Lower-case hex of bytes, and back (exactly `size` bytes, else an error).
std::string to_hex(const unsigned char* bytes, size_t size);
Result<std::string> from_hex(std::string_view hex, size_t size);

// True when signature_hex (128 hex digits, white space around it ignored) is a valid Ed25519 signature
// of exactly these bytes by the key public_key_hex.
Status verify_signature(std::string_view bytes, std::string_view signature_hex,
                        std::string_view public_key_hex);

// Signs bytes with a secret key given as its 32-byte seed in hex; answers the signature in hex.
Result<std::string> sign_bytes(std::string_view bytes, std::string_view seed_hex);

// A new key pair: the seed (secret) and the public key, both in hex.
struct KeyPairHex {
    std::string seed;
    std::string public_key;
};
KeyPairHex generate_key_pair();

}  // namespace velmora::update
