// The target for Shoutcast v1 servers: plain TCP, a password line, a one-line reply, ICY headers, then
// the MP3 data.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/net/socket.h"
#include "streaming/stream_config.h"

namespace velmora::streaming {

struct ShoutcastV1Url {
    std::string host;
    uint16_t port = 8001;
    bool said_https = false;  // the URL named https://, which this protocol cannot honour
};

// "http://" or "https://" removed, the host part before the first "/" (the rest ignored), default
// port 8001. Fails with "Port ungültig: {}" or "Host ist leer".
Result<ShoutcastV1Url> parse_shoutcast_v1_url(std::string_view server_url);

// The ICY header block sent after the password was accepted.
std::string build_icy_headers(const StreamConfig& config);

// Reads the server's reply to the password line: the reply when it took the source ("OK", "OK2"; the
// lines after it are read and dropped), else the refusal text.
Result<std::string> read_v1_handshake(net::ByteStream& stream, std::chrono::seconds timeout);

class ShoutcastV1Target : public StreamTarget {
  public:
    explicit ShoutcastV1Target(StreamConfig config) : config_(std::move(config)) {}

    const std::string& label() const override { return label_; }
    Result<std::string> connect() override;
    Status write(const EncodedChunk& chunk) override;
    void close() override;

  private:
    StreamConfig config_;
    std::string label_ = "Shoutcast v1 Source";
    std::optional<net::TcpSocket> socket_;
};

}  // namespace velmora::streaming
