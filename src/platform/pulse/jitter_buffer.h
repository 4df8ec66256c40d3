// The frames one monitored stream has delivered and the mix has not taken yet.
//
// The monitored streams and the clock stream that paces the mix deliver their fragments at slightly
// different moments, and a stream on another sink runs on that sink's clock. Taking whatever
// happens to be there at each clock tick would tear the audio apart (a gap now, a double portion next
// time), so the buffer is read through a ReservePacer: a small reserve first, single frames dropped
// or repeated to follow the stream's clock, and only a backlog far beyond the reserve (the mix did
// not read for a while) cut back in one step.
#pragma once

#include <cstddef>
#include <deque>

#include "platform/pulse/reserve_pacer.h"

namespace velmora::pulse {

class JitterBuffer {
  public:
    // Frames are stereo; `limit` bounds what is kept (in frames) when nothing reads, the newest stay.
    JitterBuffer(const ReservePacer::Limits& pacing, size_t limit) : pacer_(pacing), limit_(limit) {}

    // Appends frames; null samples stand for silence (a hole in the stream).
    void push(const float* samples, size_t frames);

    // Adds up to `frames` frames into `out` (interleaved stereo) and answers how many it added.
    size_t mix_into(float* out, size_t frames);

    // Whether mixing `frames` now would run the buffer dry (once it gives out frames at all);
    // `with_reserve` asks for the reserve on top, for a stream the mix waited for.
    bool runs_dry(size_t frames, bool with_reserve) const {
        return pacer_.runs_dry(buffered(), frames + (with_reserve ? pacer_.reserve() : 0));
    }

    size_t buffered() const { return samples_.size() / 2; }
    const ReservePacer& pacer() const { return pacer_; }

  private:
    ReservePacer pacer_;
    size_t limit_;
    std::deque<float> samples_;
};

}  // namespace velmora::pulse
