/*
 * Copies device samples into an owned float vector, so later work no longer depends on the device
 * buffer or its format, and scans float samples for peaks. Neither function keeps state between
 * calls.
 */
#include "audio/capture_samples.h"

#include <cmath>

namespace velmora {

using audio_dev::SampleFormat;

std::vector<float> to_float_block(const audio_dev::SampleView& view) {
    std::vector<float> out;
    switch (view.format) {
        case SampleFormat::F32: {
            const float* in = view.as<float>();
            out.assign(in, in + view.samples);
            break;
        }
        case SampleFormat::I16: {
            const int16_t* in = view.as<int16_t>();
            out.resize(view.samples);
            // Maps -32768 to exactly -1.0 and 32767 to just under 1.0, so no result leaves that
            // range.
            for (size_t i = 0; i < view.samples; ++i) out[i] = static_cast<float>(in[i]) / 32768.0f;
            break;
        }
        case SampleFormat::U16: {
            const uint16_t* in = view.as<uint16_t>();
            out.resize(view.samples);
            // Unsigned silence sits at 32768: 0 gives -1.0, 32768 gives 0.0 and 49152 gives 0.5.
            for (size_t i = 0; i < view.samples; ++i)
                out[i] = (static_cast<float>(in[i]) - 32768.0f) / 32768.0f;
            break;
        }
        default:
            break;
    }
    return out;
}

namespace {
// max() that keeps the maximum when the sample is not a number.
inline float larger_magnitude(float max, float sample) {
    float a = std::fabs(sample);
    // Any comparison with NaN is false, so max is kept; testing max > a instead would let the NaN
    // through.
    return a > max ? a : max;
}
}  // namespace

Peaks block_peaks(std::span<const float> samples, uint16_t channels) {
    Peaks p;
    // Zero channels counts as mono, which also keeps the division below from dividing by zero.
    if (channels <= 1) {
        for (float s : samples) p.left = larger_magnitude(p.left, s);
        p.right = p.left;
        return p;
    }
    const size_t frames = samples.size() / channels;
    // Both peaks in one pass, a frame at a time.
    for (size_t f = 0; f < frames; ++f) {
        p.left = larger_magnitude(p.left, samples[f * channels]);
        p.right = larger_magnitude(p.right, samples[f * channels + 1]);
    }
    return p;
}

}  // namespace velmora
