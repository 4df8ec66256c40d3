#include "platform/pulse/jitter_buffer.h"

#include <algorithm>

namespace velmora::pulse {

void JitterBuffer::push(const float* samples, size_t frames) {
    if (samples) {
        samples_.insert(samples_.end(), samples, samples + frames * 2);
    } else {
        samples_.insert(samples_.end(), frames * 2, 0.0f);
    }
    if (buffered() > limit_) {
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<long>((buffered() - reserve_) * 2));
    }
}

size_t JitterBuffer::mix_into(float* out, size_t frames) {
    if (!filled_) {
        if (buffered() < reserve_) return 0;
        filled_ = true;
    }
    size_t n = std::min(frames, buffered());
    for (size_t i = 0; i < n * 2; ++i) out[i] += samples_[i];
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<long>(n * 2));
    if (n < frames) filled_ = false;
    return n;
}

}  // namespace velmora::pulse
