// The frames one monitored stream has delivered and the mix has not taken yet.
//
// The monitored streams and the clock stream that paces the mix deliver their fragments at slightly
// different moments. Taking whatever happens to be there at each clock tick would tear the audio
// apart (a gap now, a double portion next time), so a buffer first fills up to a small reserve and
// only then gives out frames; after running dry it fills the reserve again. A backlog far beyond the
// reserve (a clock that runs slower than the stream) is cut back to the reserve.
#pragma once

#include <cstddef>
#include <deque>

namespace velmora::pulse {

class JitterBuffer {
  public:
    // Frames are stereo; `reserve` and `limit` are counted in frames.
    JitterBuffer(size_t reserve, size_t limit) : reserve_(reserve), limit_(limit) {}

    // Appends frames; null samples stand for silence (a hole in the stream).
    void push(const float* samples, size_t frames);

    // Adds up to `frames` frames into `out` (interleaved stereo) and answers how many it added.
    size_t mix_into(float* out, size_t frames);

    size_t buffered() const { return samples_.size() / 2; }

  private:
    size_t reserve_;
    size_t limit_;
    bool filled_ = false;  // the reserve was reached and the buffer has not run dry since
    std::deque<float> samples_;
};

}  // namespace velmora::pulse
