// Reading a server's answer with limits: at most `max_bytes` in all and one overall deadline per read
// phase, so a server that trickles or never stops cannot hold a thread or fill memory.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "common/result.h"
#include "platform/net/byte_stream.h"

namespace velmora::net {

inline constexpr size_t kMaxAnswerBytes = 64 * 1024;

class BoundedReader {
  public:
    using Clock = std::chrono::steady_clock;

    explicit BoundedReader(ByteStream& stream, size_t max_bytes = kMaxAnswerBytes)
        : stream_(stream), max_bytes_(max_bytes) {}

    // One line including its LF; without LF when the stream ended or the byte limit was reached.
    // Empty at the end of the stream. Fails with the stream's error text, or "Connection timed out"
    // once `deadline` has passed.
    Result<std::string> read_line(Clock::time_point deadline);

    // Everything up to the end of the stream or the byte limit.
    Result<std::string> read_to_end(Clock::time_point deadline);

    // What was read but not handed out yet (after a failed read, the part that did arrive).
    std::string take_buffered() { return std::exchange(buffer_, {}); }

  private:
    // Refills the buffer; false at the end of the stream or the byte limit.
    Result<bool> fill(Clock::time_point deadline);

    ByteStream& stream_;
    size_t max_bytes_;
    size_t total_ = 0;
    std::string buffer_;  // read but not yet handed out
    bool ended_ = false;
};

}  // namespace velmora::net
