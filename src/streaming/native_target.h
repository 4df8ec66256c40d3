// The target for native servers: one WebSocket connection that carries the handshake, the server's
// acknowledgement and then one message per Opus packet. The session ID a server hands out is offered
// again on every later connection of the same stream.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/net/websocket.h"
#include "streaming/server_connection.h"
#include "streaming/stream_config.h"

namespace velmora::streaming {

class NativeTarget : public StreamTarget {
  public:
    explicit NativeTarget(StreamConfig config) : config_(std::move(config)) {}

    const std::string& label() const override { return label_; }
    Result<std::string> connect() override;
    // Answers what the server sent since the last write (pings with pongs; a close counts as a lost
    // connection), then sends the chunk as one audio message.
    Status write(const EncodedChunk& chunk) override;
    void close() override;

    const std::optional<std::string>& session_id() const { return session_id_; }

  private:
    Status answer_server();

    StreamConfig config_;
    // 10 s per address to connect, 10 s per read or write, and a dead link noticed as by the other
    // targets.
    net::WebSocketOptions options_{.dead_link_limit = kDeadLinkLimit};
    std::string label_ = "Velmora Native";
    std::unique_ptr<net::WebSocket> connection_;
    std::optional<std::string> session_id_;
};

}  // namespace velmora::streaming
