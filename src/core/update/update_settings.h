// The build-time settings of the self-update service: where the release feed lies and the public key
// its signature must verify with. Both are fixed when the program is linked; nothing at run time
// replaces them.
#pragma once

#include <string>

namespace velmora::update {

struct UpdateSettings {
    std::string source_url;      // https address of the release folder, ending in "/"
    std::string public_key_hex;  // Ed25519 public key, 64 hex digits
};

const UpdateSettings& update_settings();

}  // namespace velmora::update
