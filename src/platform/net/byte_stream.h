// A connected byte stream (plain TCP or TLS over TCP), as the stream targets, the title updates and
// later the WebSocket client use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace velmora::net {

class ByteStream {
  public:
    virtual ~ByteStream() = default;

    // Reads what is there, at least one byte; 0 means the peer ended the stream. Fails with the
    // system's error text ("Connection timed out" when the read time-out passed).
    virtual Result<size_t> read_some(char* buffer, size_t size) = 0;

    // Reads what has arrived without waiting: none when nothing has, 0 when the peer ended the
    // stream. For a connection that must answer its peer between its own writes.
    virtual Result<std::optional<size_t>> read_available(char* buffer, size_t size) = 0;

    // Writes every byte or fails with the system's error text.
    virtual Status write_all(std::string_view bytes) = 0;

    // Time-out of one blocked read. Used by the bounded reader to keep an overall deadline.
    virtual void set_read_timeout(std::chrono::milliseconds timeout) = 0;
};

}  // namespace velmora::net
