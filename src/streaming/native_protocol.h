// The native protocol's messages and addressing: every message on the WebSocket begins with its type
// byte (0x01 handshake and acknowledgement, 0x02 one Opus packet).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "streaming/stream_config.h"

namespace velmora::streaming {

inline constexpr uint8_t kNativeHandshake = 0x01;
inline constexpr uint8_t kNativeAudio = 0x02;
inline constexpr std::string_view kNativeProtocolId = "velmora-native/1";

// The WebSocket URL for a server URL: "https://" and "wss://" give wss, "http://", "ws://" and no
// scheme give ws; the host part gets the scheme's default port unless it names one; an empty path or
// "/" becomes "/source-native", else trailing slashes go. Fails with "Server-URL ist leer".
Result<std::string> native_websocket_url(std::string_view server_url);

// The handshake object as compact JSON (without its type byte). An API key (trimmed) replaces the
// password; empty values leave their key out; `session_id` is always there, null when none is stored.
std::string native_handshake_json(const StreamConfig& config, const std::optional<std::string>& session_id);

struct HandshakeAck {
    bool ok = false;
    std::optional<std::string> session_id;
    std::optional<std::string> message;
    std::optional<std::string> error;
};

// Reads an acknowledgement's JSON. Null counts as absent, unknown keys are skipped. Fails with the
// reader's text ("missing field `ok`", "invalid type: ..., expected a boolean", a syntax error).
Result<HandshakeAck> parse_handshake_ack(std::string_view json);

}  // namespace velmora::streaming
