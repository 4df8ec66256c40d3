// One stream's settings, and the interface every protocol's target implements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/audio_block.h"
#include "common/result.h"

namespace velmora::streaming {

struct StreamConfig {
    std::string server_url;  // trimmed
    std::string mount;       // trimmed; empty means "/live"
    std::string source_password;
    std::string station_name = "Velmora Studio Live";
    std::string genre = "Various";
    std::string api_key;
    std::optional<uint32_t> shoutcast_sid;
    uint32_t bitrate_kbps = 0;
    uint32_t sample_rate = 44100;
    uint32_t reconnect_delay_secs = 3;  // 0 turns reconnecting off
    uint16_t channels = 2;
};

// A protocol's connection to one server. Used by one thread only, the stream's own: connect, then
// write per chunk, close after a failed write and at the end. Holds at most one connection; close is
// harmless without one, and connect may follow it again.
class StreamTarget {
  public:
    virtual ~StreamTarget() = default;
    virtual const std::string& label() const = 0;
    // On success a short text for the log (the server's status line or the handshake reply).
    virtual Result<std::string> connect() = 0;
    virtual Status write(const EncodedChunk& chunk) = 0;
    virtual void close() = 0;
};

inline constexpr const char* kNotConnected = "Stream nicht verbunden";

}  // namespace velmora::streaming
