#include "audio/resampler.h"

namespace velmora {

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
        out.reserve(out.size() + (size_t((double(frames) - p) / step) + 2) * ch);
        while (p + 1.0 < double(frames)) {
            const size_t i = size_t(p);
            const float t = float(p - double(i));
            const float* a = frame(i);
            const float* b = frame(i + 1);
            for (size_t c = 0; c < ch; ++c) out.push_back(a[c] + (b[c] - a[c]) * t);
            p += step;
        }
        r.position = p - double(frames - 1);
    }
    // frames == 1 keeps the position: the single frame only becomes the start of the next buffer.
    const float* tail = frame(frames - 1);
    if (tail != last) r.last_frame.assign(tail, tail + ch);
    r.has_last_frame = true;
}

}  // namespace velmora
