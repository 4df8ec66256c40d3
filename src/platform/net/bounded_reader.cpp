/*
 * Pulls bytes from a stream into one buffer that both read methods hand out from, so lines and
 * then the remainder can be read in turn under one shared byte total.
 */
#include "platform/net/bounded_reader.h"

#include <algorithm>
#include <cerrno>

#include "platform/net/socket.h"

namespace velmora::net {

namespace {
constexpr size_t kReadChunk = 8192;
}

Result<bool> BoundedReader::fill(Clock::time_point deadline) {
    if (ended_ || total_ >= max_bytes_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The time left is measured anew for each read, so slow arrivals don't extend the phase.
    if (left.count() <= 0) return err(socket_error_text(ETIMEDOUT));
    stream_.set_read_timeout(left);
    char chunk[kReadChunk];
    // The check at the top leaves room for at least one byte, so total_ never passes the limit and
    // 0 means the stream ended.
    auto n = stream_.read_some(chunk, std::min(sizeof chunk, max_bytes_ - total_));
    if (!n) return err(n.error());
    if (*n == 0) {
        ended_ = true;
        return false;
    }
    total_ += *n;
    buffer_.append(chunk, *n);
    return true;
}

Result<std::string> BoundedReader::read_line(Clock::time_point deadline) {
    for (;;) {
        size_t lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf + 1);
            buffer_.erase(0, lf + 1);
            return line;
        }
        auto more = fill(deadline);
        // The partial line stays in buffer_ for take_buffered.
        if (!more) return err(more.error());
        if (!*more) return std::exchange(buffer_, {});
    }
}

Result<std::string> BoundedReader::read_to_end(Clock::time_point deadline) {
    for (;;) {
        auto more = fill(deadline);
        if (!more) return err(more.error());
        if (!*more) return std::exchange(buffer_, {});
    }
}

}  // namespace velmora::net
