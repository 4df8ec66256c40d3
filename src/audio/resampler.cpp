#include "audio/resampler.h"

namespace velmora {
namespace {

// Writes frames read at p, p + step, ... while p + 1 < frames (at most `room` of them) to `dst`;
// answers how many it wrote, and leaves p after the last one. kChannels > 0 fixes the channel count at
// compile time for the common layouts.
template <size_t kChannels, typename FrameAt>
size_t interpolate(const FrameAt& frame, size_t frames, double& p, double step, size_t channels, float* dst,
                   size_t room) {
    const size_t ch = kChannels ? kChannels : channels;
    size_t written = 0;
    for (; p + 1.0 < double(frames) && written < room; ++written, p += step) {
        const size_t i = size_t(p);
        const float t = float(p - double(i));
        const float* a = frame(i);
        const float* b = frame(i + 1);
        for (size_t c = 0; c < ch; ++c) dst[written * ch + c] = a[c] + (b[c] - a[c]) * t;
    }
    return written;
}

}  // namespace

void resample_linear_into(LinearResampler& r, std::span<const float> block, std::vector<float>& out) {
    if (r.in_rate == r.out_rate) {
        out.insert(out.end(), block.begin(), block.end());
        return;
    }
    const size_t ch = r.channels;
    if (block.empty() || ch == 0) return;

    // Working buffer = last_frame (once there is one) followed by the block; read in place.
    const size_t lead = r.has_last_frame ? 1 : 0;
    const size_t frames = (lead * ch + block.size()) / ch;
    const float* last = r.last_frame.data();
    const float* body = block.data();
    auto frame = [&](size_t i) { return i < lead ? last : body + (i - lead) * ch; };
    // A first block shorter than one frame gives nothing to start from: leave the state alone.
    if (frames == 0) return;

    if (frames >= 2) {
        const double step = double(r.in_rate) / double(r.out_rate);
        double p = r.position;
        // Room for every frame the loop can produce; what is not used is cut off again.
        const size_t room = size_t((double(frames) - p) / step) + 2;
        const size_t start = out.size();
        out.resize(start + room * ch);
        float* dst = out.data() + start;
        size_t written;
        if (ch == 2) {
            written = interpolate<2>(frame, frames, p, step, 2, dst, room);
        } else if (ch == 1) {
            written = interpolate<1>(frame, frames, p, step, 1, dst, room);
        } else {
            written = interpolate<0>(frame, frames, p, step, ch, dst, room);
        }
        out.resize(start + written * ch);
        r.position = p - double(frames - 1);
    }
    // frames == 1 keeps the position: the single frame only becomes the start of the next buffer.
    const float* tail = frame(frames - 1);
    if (tail != last) r.last_frame.assign(tail, tail + ch);
    r.has_last_frame = true;
}

}  // namespace velmora
