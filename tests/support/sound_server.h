// Which sound server a test runs beside: with-pulse.sh and with-pipewire.sh say so in
// VELMORA_SOUND_SERVER. Tests use it only where the two servers really differ.
#pragma once

#include <cstdlib>
#include <string_view>

namespace velmora::testing {

inline bool on_pipewire() {
    const char* server = std::getenv("VELMORA_SOUND_SERVER");
    return server && std::string_view(server) == "pipewire";
}

}  // namespace velmora::testing
