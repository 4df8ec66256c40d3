// The buffers between the sound server's streams and the capture thread.
#include <gtest/gtest.h>

#include <numeric>

#include "platform/pulse/jitter_buffer.h"
#include "platform/pulse/packet_queue.h"

namespace velmora::pulse {
namespace {

// Interleaved stereo with the same value in both channels, rising by one per frame: frames_from(4,
// 2) gives 4, 4, 5, 5. Each value thus names its frame in the expectations.
std::vector<float> frames_from(float first, size_t frames) {
    std::vector<float> v(frames * 2);
    for (size_t i = 0; i < frames; ++i) v[2 * i] = v[2 * i + 1] = first + static_cast<float>(i);
    return v;
}

// A reserve of 1 frame beyond the block, no drift correction, a backlog cut beyond 8 frames.
constexpr ReservePacer::Limits kSmall{
    .reserve = 1, .max_reserve = 1, .backlog = 7, .period = 1000, .max_steps = 0};

TEST(JitterBuffer, GivesOutOnlyAfterTheReserveAndRefillsAfterRunningDry) {
    JitterBuffer b(kSmall, 100);
    std::vector<float> out(2 * 3, 0.0f);
    // A read of 3 frames starts only with 3 + 1 reserve = 4 buffered, so these three are not
    // enough.
    b.push(frames_from(1, 3).data(), 3);
    EXPECT_EQ(b.mix_into(out.data(), 3), 0u) << "below the reserve";
    EXPECT_EQ(out, std::vector<float>(6, 0.0f));

    b.push(frames_from(4, 2).data(), 2);  // 5 frames: 1..5
    out.assign(6, 10.0f);
    EXPECT_EQ(b.mix_into(out.data(), 3), 3u);
    EXPECT_EQ(out, (std::vector<float>{11, 11, 12, 12, 13, 13})) << "added, not replaced";

    out.assign(6, 0.0f);
    // Of five frames three are gone, so 4 and 5 come out and the third output frame is left
    // untouched.
    EXPECT_EQ(b.mix_into(out.data(), 3), 2u) << "runs dry: what is there";
    EXPECT_EQ(out, (std::vector<float>{4, 4, 5, 5, 0, 0}));

    b.push(frames_from(6, 3).data(), 3);
    // Running dry brings back the starting condition: 3 frames are again one short of 4.
    EXPECT_EQ(b.mix_into(out.data(), 3), 0u) << "the reserve must fill again";
    b.push(nullptr, 1);  // a hole counts as silent frames
    out.assign(6, 0.0f);
    EXPECT_EQ(b.mix_into(out.data(), 3), 3u);
    EXPECT_EQ(out, (std::vector<float>{6, 6, 7, 7, 8, 8}));
    out.assign(6, 1.0f);
    // The buffer has not run dry since, so the last frame comes out without a reserve behind it.
    EXPECT_EQ(b.mix_into(out.data(), 1), 1u);
    EXPECT_EQ(out[0], 1.0f) << "the hole was silence";
}

TEST(JitterBuffer, BacklogIsCutBackToTheNewestReserve) {
    JitterBuffer b(kSmall, 16);
    b.push(frames_from(1, 16).data(), 16);
    // 18 frames against a capacity of 16: frames 1 and 2 are dropped, 3 to 18 stay.
    b.push(frames_from(17, 2).data(), 2);
    EXPECT_EQ(b.buffered(), 16u) << "nothing read: the newest frames stay";
    std::vector<float> out(8, 0.0f);
    // 16 frames are beyond the backlog limit, so all but the newest 4 + 1 = 5 are dropped. 14 to
    // 17 are mixed and 18 remains.
    EXPECT_EQ(b.mix_into(out.data(), 4), 4u);
    EXPECT_EQ(out, (std::vector<float>{14, 14, 15, 15, 16, 16, 17, 17})) << "one frame stays as reserve";
    EXPECT_EQ(b.buffered(), 1u);
}

Packet packet(uint32_t frames, float value = 0.0f) {
    return Packet{std::vector<float>(frames * 2, value), false};
}

TEST(PacketQueue, BoundedByFramesOldestGoFirst) {
    PacketQueue q(1000);
    // An empty queue is no failure: it answers zero frames and gives out no packet.
    EXPECT_EQ(*q.next_frames(), 0u);
    EXPECT_FALSE(q.pop());
    q.push(packet(480, 1));
    q.push(packet(480, 2));
    EXPECT_EQ(*q.next_frames(), 480u);
    q.push(packet(100, 3));  // 1060 frames: the first packet goes
    auto first = q.pop();
    ASSERT_TRUE(first);
    // Dropping packet 1 leaves 480 + 100 = 580 frames, back within the bound.
    EXPECT_EQ(first->samples[0], 2.0f);
    EXPECT_EQ(*q.next_frames(), 100u);
    q.push(packet(5000, 4));  // one packet beyond the bound still stays
    EXPECT_EQ(*q.next_frames(), 5000u);
}

TEST(PacketQueue, FirstFailureIsAnsweredFromThenOn) {
    PacketQueue q(1000);
    q.push(packet(480));
    q.fail("Verbindung verloren");
    q.fail("später");
    // The failure wins over the 480 frames still queued, and the later failure does not replace
    // the first.
    auto next = q.next_frames();
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error(), "Verbindung verloren");
    EXPECT_EQ(q.failure(), "Verbindung verloren");
}

}  // namespace
}  // namespace velmora::pulse
