// A byte stream that hands out fixed bytes, in pieces of a given size, then ends: a server's answer
// as the readers see it, without a socket. Writes are swallowed.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/net/byte_stream.h"

namespace velmora::fuzz {

class MemoryByteStream : public net::ByteStream {
  public:
    MemoryByteStream(std::string_view bytes, size_t piece) : bytes_(bytes), piece_(std::max<size_t>(piece, 1)) {}

    Result<size_t> read_some(char* buffer, size_t size) override {
        size_t n = std::min({size, piece_, bytes_.size()});
        std::memcpy(buffer, bytes_.data(), n);
        bytes_.remove_prefix(n);
        return n;
    }
    // Everything not read yet has arrived: a read never waits.
    Result<std::optional<size_t>> read_available(char* buffer, size_t size) override {
        return std::optional<size_t>(*read_some(buffer, size));
    }
    Status write_all(std::string_view) override { return ok_status(); }
    void set_read_timeout(std::chrono::milliseconds) override {}

  private:
    std::string_view bytes_;
    size_t piece_;
};

}  // namespace velmora::fuzz
