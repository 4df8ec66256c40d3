// The target for servers that take the stream as one long HTTP/1.1 request: Icecast 2 (PUT) and
// Shoutcast v2 (POST with a stream ID).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/byte_stream.h"
#include "streaming/server_connection.h"
#include "streaming/stream_config.h"

namespace velmora::streaming {

using SourceUrl = ServerUrl;

// "https://" or "http://" (exactly, lower case), then as parse_server_url.
Result<SourceUrl> parse_source_url(std::string_view server_url);

// The request head sent on connect.
std::string build_source_request(const StreamConfig& config, std::string_view method,
                                 std::optional<uint32_t> sid, const SourceUrl& url);

// Reads the server's answer to the request head: the status line when it took the source (its header
// lines are read and dropped, so the stream starts clean), else the refusal text.
Result<std::string> read_source_answer(net::ByteStream& stream, std::chrono::seconds timeout);

class HttpSourceTarget : public StreamTarget {
  public:
    enum class Kind { Icecast, ShoutcastV2 };
    HttpSourceTarget(StreamConfig config, Kind kind);

    const std::string& label() const override { return label_; }
    Result<std::string> connect() override;
    Status write(const EncodedChunk& chunk) override;
    void close() override { connection_.reset(); }

  private:
    StreamConfig config_;
    std::optional<uint32_t> sid_;
    std::string method_;
    std::string label_;
    std::unique_ptr<net::ByteStream> connection_;
};

}  // namespace velmora::streaming
