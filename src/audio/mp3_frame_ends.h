// Where the frames of an MP3 stream end, followed while the encoder produces the stream, so that a
// recording file cut short by a write failure can be cut back to its last whole frame: a decoder then
// meets no frame that breaks off.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

namespace velmora {

// Length in bytes of the MPEG audio Layer III frame whose 4-byte header is `header`; 0 when it is no
// such header (no sync, another layer, a free or reserved bitrate, a reserved sample rate).
size_t mp3_frame_length(std::span<const uint8_t, 4> header);

class Mp3FrameEnds {
  public:
    // Takes the next bytes of the stream, in order.
    void feed(std::span<const uint8_t> bytes);
    // The end of the last whole frame within the first `length` bytes of the stream; 0 when there is
    // none. `length` is never below an offset given to forget_before().
    uint64_t last_within(uint64_t length) const;
    // Frame ends below `offset` are no longer asked for, except the last of them: a file that already
    // holds `offset` bytes is never cut further back than that.
    void forget_before(uint64_t offset);

  private:
    uint64_t fed_ = 0;                // bytes of the stream taken so far
    uint64_t next_ = 0;               // where the next frame (or a leading ID3v2 tag) begins
    std::array<uint8_t, 10> head_{};  // its header bytes collected so far
    size_t head_len_ = 0;
    bool lost_ = false;  // the stream stopped reading as frames: no later end is known
    std::deque<uint64_t> ends_;
};

}  // namespace velmora
