/*
 * Appends stereo fragments at the tail of a deque and adds them to a mix from its head, as the
 * pacer directs.
 */
#include "platform/pulse/jitter_buffer.h"

namespace velmora::pulse {

void JitterBuffer::push(const float* samples, size_t frames) {
    if (samples) {
        samples_.insert(samples_.end(), samples, samples + frames * 2);
    } else {
        samples_.insert(samples_.end(), frames * 2, 0.0f);
    }
    if (buffered() > limit_) {
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<long>((buffered() - limit_) * 2));
    }
}

size_t JitterBuffer::mix_into(float* out, size_t frames) {
    auto step = pacer_.read(buffered(), frames, [&](size_t src, size_t dst, size_t count) {
        for (size_t i = 0; i < 2 * count; ++i) out[2 * dst + i] += samples_[2 * src + i];
    });
    // The pacer may drop or repeat frames, so consumed can differ from produced; the erase follows
    // consumed.
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<long>(step.consumed * 2));
    return step.produced;
}

}  // namespace velmora::pulse
