// Cuts a stream of interleaved samples into frames of a fixed number of samples (the Opus encoder's
// 20 ms). Whole frames are handed out straight from the input; only a partial frame is kept back, so
// blocks that line up with the frames are never copied.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace velmora {

class FrameSplitter {
  public:
    explicit FrameSplitter(size_t frame_samples) : frame_samples_(frame_samples) {
        pending_.reserve(frame_samples);
    }

    // Calls on_frame(std::span<const float>) for every frame completed by `samples`, in order.
    template <typename OnFrame>
    void push(std::span<const float> samples, OnFrame&& on_frame) {
        if (!pending_.empty()) {
            const size_t take = std::min(frame_samples_ - pending_.size(), samples.size());
            pending_.insert(pending_.end(), samples.begin(), samples.begin() + take);
            samples = samples.subspan(take);
            if (pending_.size() < frame_samples_) return;
            on_frame(std::span<const float>(pending_));
            pending_.clear();
        }
        for (; samples.size() >= frame_samples_; samples = samples.subspan(frame_samples_))
            on_frame(samples.first(frame_samples_));
        pending_.assign(samples.begin(), samples.end());
    }

    // Samples waiting for the rest of their frame (discarded when the stream ends).
    size_t pending() const { return pending_.size(); }

  private:
    size_t frame_samples_;
    std::vector<float> pending_;
};

}  // namespace velmora
