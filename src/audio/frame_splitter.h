// Cuts a stream of float samples into frames of a fixed number of 16-bit samples (the Opus encoder's
// 20 ms). The samples are converted straight into the frame buffer as they arrive, so blocks that do
// not line up with the frames cost no extra copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/sample_convert.h"

namespace velmora {

class FrameSplitter {
  public:
    explicit FrameSplitter(size_t frame_samples) : frame_(frame_samples) {}

    // Calls on_frame(std::span<const int16_t>) for every frame completed by `samples`, in order.
    template <typename OnFrame>
    void push(std::span<const float> samples, OnFrame&& on_frame) {
        while (!samples.empty()) {
            const size_t take = std::min(frame_.size() - filled_, samples.size());
            floats_to_i16(samples.first(take), frame_.data() + filled_);
            filled_ += take;
            samples = samples.subspan(take);
            if (filled_ == frame_.size()) {
                on_frame(std::span<const int16_t>(frame_));
                filled_ = 0;
            }
        }
    }

    // Samples waiting for the rest of their frame (discarded when the stream ends).
    size_t pending() const { return filled_; }

  private:
    std::vector<int16_t> frame_;
    size_t filled_ = 0;
};

}  // namespace velmora
