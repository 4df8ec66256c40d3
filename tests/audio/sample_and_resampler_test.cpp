// Sample conversion, channel reduction and the linear resampler.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "audio/channel_select.h"
#include "audio/frame_splitter.h"
#include "audio/resampler.h"
#include "audio/sample_convert.h"

namespace velmora {
namespace {

// Input is limited to -1..1, multiplied by 32767 and cut toward zero: 0.5 gives 16383.5, so 16383,
// and -0.5 gives -16383. Both ends use the same factor, so -1 maps to -32767 and not to -32768.
// NaN has no side to be limited to and must come out as 0. The pair 3.0e-5 (0.983, so 0) and
// 3.1e-5 (1.016, so 1) marks the edge of the first step.
TEST(SampleConvert, LimitsScalesAndTruncates) {
    struct Case {
        float in;
        int16_t out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {1.0f, 32767}, {-1.0f, -32767}, {0.0f, 0},         {-0.0f, 0},   {1.5f, 32767}, {-7.0f, -32767},
        {inf, 32767},  {-inf, -32767},  {nan, 0},          {-nan, 0},    {0.5f, 16383}, {-0.5f, -16383},
        {1e-6f, 0},    {-1e-6f, 0},     {0.99999f, 32766}, {3.0e-5f, 0}, {3.1e-5f, 1},  {-3.1e-5f, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(float_to_i16(c.in), c.out) << "input " << c.in;

    // The block conversion must agree with the single one for the same values, with NaN and the
    // infinities mixed among ordinary samples. It gets only a pointer for its output, so `out`
    // must have its full size beforehand.
    std::vector<float> in;
    std::vector<int16_t> expected;
    for (const Case& c : cases) in.push_back(c.in), expected.push_back(c.out);
    std::vector<int16_t> out(in.size());
    floats_to_i16(in, out.data());
    EXPECT_EQ(out, expected);
}

// Five floats are two stereo frames and a lone left sample. The result counts frames, not samples,
// and each output has room for just two, so converting the fifth float would write past the end of
// `left`.
TEST(SampleConvert, StereoSplitDropsTrailingPartialFrame) {
    const std::vector<float> in = {1.0f, -1.0f, 0.5f, -0.5f, 0.25f};
    std::vector<int16_t> left(2), right(2);
    ASSERT_EQ(stereo_floats_to_i16(in, left.data(), right.data()), 2u);
    EXPECT_EQ(left, (std::vector<int16_t>{32767, 16383}));
    EXPECT_EQ(right, (std::vector<int16_t>{-32767, -16383}));
}

TEST(ChannelSelect, KeepsTheFirstChannelsOfWiderFrames) {
    std::vector<float> scratch;
    // 3 frames of 6 channels: value = 10 * frame + channel.
    AudioBlock six{{}, 6};
    for (int f = 0; f < 3; ++f)
        for (int c = 0; c < 6; ++c) six.samples.push_back(float(10 * f + c));
    auto stereo = first_channels(six, 2, scratch);
    // Compared before the next call, because both calls get the same scratch buffer and the second
    // may overwrite what this span shows.
    EXPECT_EQ(std::vector<float>(stereo.begin(), stereo.end()), (std::vector<float>{0, 1, 10, 11, 20, 21}));
    auto mono = first_channels(six, 1, scratch);
    EXPECT_EQ(std::vector<float>(mono.begin(), mono.end()), (std::vector<float>{0, 10, 20}));

    AudioBlock two{{1, 2, 3, 4}, 2};
    auto same = first_channels(two, 2, scratch);
    EXPECT_EQ(same.data(), two.samples.data()) << "a block that already fits is used in place";
}

// However the stream is cut into blocks, the frames handed out are the stream converted to 16 bits and
// cut every n samples.
TEST(FrameSplitter, FramesDoNotDependOnBlockSizes) {
    // Sizes in samples per block. 5000 in one block gives two frames and leaves 1160 pending; 3839
    // gives one frame and leaves 1919, one short of the second. In the third row 100 + 2000
    // completes a frame and leaves 180, which 1700 and 40 fill up to exactly 1920.
    const std::vector<std::vector<size_t>> cuts = {{1920, 1920}, {960, 960, 960, 960}, {100, 2000, 1700, 40},
                                                   {5000},       {1, 1, 1918},         {3839}};
    for (const auto& blocks : cuts) {
        std::vector<int16_t> stream;
        FrameSplitter splitter(1920);
        std::vector<int16_t> framed;
        size_t frame_count = 0;
        for (size_t size : blocks) {
            std::vector<float> block(size);
            for (float& v : block) {
                // The ramp runs on across blocks, since `stream.size()` is the index of the sample
                // in the whole stream. Neighbours lie about 11 steps apart after conversion, so a
                // lost, doubled or swapped sample shows up in the comparison.
                v = float(stream.size() % 3000) / 3000.0f - 0.5f;
                stream.push_back(float_to_i16(v));
            }
            splitter.push(block, [&](std::span<const int16_t> frame) {
                // A failed ASSERT leaves only this callback, not the test; the frame is then
                // missing from `framed` and the checks below fail too.
                ASSERT_EQ(frame.size(), 1920u);
                framed.insert(framed.end(), frame.begin(), frame.end());
                ++frame_count;
            });
        }
        EXPECT_EQ(frame_count, stream.size() / 1920);
        EXPECT_EQ(splitter.pending(), stream.size() % 1920);
        // Drops the unfinished tail, which the splitter still holds. It has to come after the two
        // checks above, which need the full length.
        stream.resize(frame_count * 1920);
        EXPECT_EQ(framed, stream);
    }
}

// Each output advances 48000/44100 = 1.0884 input frames and needs a frame on both sides. Output
// 404 reads at 439.728, between frames 439 and 440; output 405 would read at 440.816, beyond the
// last frame, so 405 values come out. Frame 440 is kept as the start of the next block, and the
// position is stored relative to it: 0.816.
TEST(Resampler, FirstBlockOf441FramesAt48000) {
    LinearResampler r(48000, 44100, 1);
    std::vector<float> block(441);
    for (size_t i = 0; i < block.size(); ++i) block[i] = float(i);  // value = read position
    const std::vector<float> out = resample_linear(r, block);
    ASSERT_EQ(out.size(), 405u);
    const double step = 48000.0 / 44100.0;
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_NEAR(out[1], step, 1e-4);
    EXPECT_NEAR(out[404], 404 * step, 1e-3);
    EXPECT_NEAR(r.position, 0.8163, 1e-4);
    EXPECT_TRUE(r.has_last_frame);
    EXPECT_EQ(r.last_frame, std::vector<float>{440.0f});
}

// The five values are two stereo frames and a half. With equal rates even the half frame comes
// back, whereas a real conversion leaves it out.
TEST(Resampler, EqualRatesPassThroughAndKeepTheState) {
    for (uint32_t rate : {44100u, 48000u}) {
        LinearResampler r(rate, rate, 2);
        const std::vector<float> block = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
        EXPECT_EQ(resample_linear(r, block), block);
        EXPECT_FALSE(r.has_last_frame);
        EXPECT_EQ(r.position, 0.0);
        EXPECT_EQ(r.last_frame, (std::vector<float>{0.0f, 0.0f}));
    }
}

TEST(Resampler, DegenerateBlocks) {
    LinearResampler r(48000, 44100, 2);
    EXPECT_TRUE(resample_linear(r, {}).empty());
    EXPECT_FALSE(r.has_last_frame);

    // Half a frame first: nothing to start from, the state stays at its start values.
    const std::vector<float> half = {0.7f};
    EXPECT_TRUE(resample_linear(r, half).empty());
    EXPECT_FALSE(r.has_last_frame);

    // One frame: nothing out yet, it becomes the start of the next working buffer.
    const std::vector<float> one = {0.5f, -0.5f};
    EXPECT_TRUE(resample_linear(r, one).empty());
    EXPECT_TRUE(r.has_last_frame);
    // The earlier 0.7 was not carried over; had it been, the channels would now be shifted by one
    // sample.
    EXPECT_EQ(r.last_frame, one);
    EXPECT_EQ(r.position, 0.0);
    const std::vector<float> next = {1.0f, -1.0f, 1.5f, -1.5f};
    const std::vector<float> out = resample_linear(r, next);
    ASSERT_GE(out.size(), 2u);
    // The first output is the saved frame itself, read at position 0, and not the first frame of
    // `next`.
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[1], -0.5f);

    LinearResampler no_channels(48000, 44100, 0);
    EXPECT_TRUE(resample_linear(no_channels, next).empty());
}

// Feeding a signal in blocks of any size gives the same samples as feeding it at once.
TEST(Resampler, ChunkedEqualsOneShot) {
    struct Case {
        uint32_t in_rate, out_rate;
        uint16_t channels;
    };
    const Case cases[] = {
        {48000, 44100, 2}, {44100, 48000, 2}, {96000, 44100, 1}, {22050, 48000, 1}, {32000, 44100, 2}};
    // The fixed seed repeats the same signals and cuts on every run. The generator is shared by
    // all cases, so reordering them changes the data each one gets.
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        std::vector<float> signal(c.channels * 20000);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        for (float& s : signal) s = value(rng);

        LinearResampler whole(c.in_rate, c.out_rate, c.channels);
        const std::vector<float> expected = resample_linear(whole, signal);

        LinearResampler chunked(c.in_rate, c.out_rate, c.channels);
        std::vector<float> got;
        std::uniform_int_distribution<size_t> frames(1, 700);
        for (size_t at = 0; at < signal.size();) {
            // Blocks are cut at whole frames, because half a frame at a block's end would be lost
            // and the channels would slip.
            const size_t n = std::min(signal.size() - at, frames(rng) * c.channels);
            resample_linear_into(chunked, std::span(signal).subspan(at, n), got);
            at += n;
        }
        ASSERT_EQ(got.size(), expected.size()) << c.in_rate << " -> " << c.out_rate;
        // The read position is rebased at each block, so its rounding can differ slightly from the
        // single pass; the number of samples may not.
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-4) << "sample " << i;
        const double expected_frames = double(signal.size() / c.channels) * c.out_rate / c.in_rate;
        // The last input frame only serves as the far end of an interpolation, so the output falls
        // a little short. From 22050 to 48000, 20000 frames would make 43537.4, but only 43536
        // read positions lie before the last frame.
        EXPECT_NEAR(double(got.size() / c.channels), expected_frames, 2.0);
    }
}

}  // namespace
}  // namespace velmora
