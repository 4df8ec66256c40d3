// Output parameter values on their way from processing to the controller: the slot table between the
// two threads, and the bridge handing on the last value of each block (embedding test plug-in).
#include "vst3/bridge/output_values.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include "test_plugins.h"
#include "vst3/bridge/bridge.h"

namespace velmora::vst3 {
namespace {

std::map<uint32_t, double> take_all(OutputValues& values) {
    std::map<uint32_t, double> taken;
    values.take([&](uint32_t id, double value) {
        EXPECT_FALSE(taken.count(id)) << "parameter " << id << " handed on twice in one take";
        taken[id] = value;
    });
    return taken;
}

TEST(OutputValues, EachParametersLatestValueIsTakenOnce) {
    OutputValues values;
    EXPECT_FALSE(values.any());
    EXPECT_TRUE(take_all(values).empty());

    values.publish(1, 0.1);
    values.publish(2, 0.2);
    values.publish(1, 0.3);
    EXPECT_TRUE(values.any());
    EXPECT_EQ(take_all(values), (std::map<uint32_t, double>{{1, 0.3}, {2, 0.2}}));
    EXPECT_TRUE(take_all(values).empty()) << "nothing new";

    values.publish(2, 0.4);
    EXPECT_EQ(take_all(values), (std::map<uint32_t, double>{{2, 0.4}}));

    values.publish(1, 0.5);
    values.discard();
    EXPECT_TRUE(take_all(values).empty()) << "discarded values are not handed on";
    values.publish(1, 0.6);
    EXPECT_EQ(take_all(values), (std::map<uint32_t, double>{{1, 0.6}}));
}

TEST(OutputValues, AFullTableDropsFurtherParametersAndKeepsServingItsOwn) {
    OutputValues values;
    // Ids far apart and close together, so that many land on the same first slot.
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < OutputValues::kCapacity; ++i) ids.push_back(i % 2 ? i : i * 128 + 0x10000);
    for (uint32_t id : ids) values.publish(id, id / 1e6);
    values.publish(0xFFFFFFFF, 1.0);  // one too many

    auto taken = take_all(values);
    EXPECT_EQ(taken.size(), OutputValues::kCapacity);
    for (uint32_t id : ids) EXPECT_EQ(taken[id], id / 1e6) << id;
    EXPECT_FALSE(taken.count(0xFFFFFFFF));

    values.publish(ids.back(), 0.75);
    values.publish(0xFFFFFFFF, 1.0);
    EXPECT_EQ(take_all(values), (std::map<uint32_t, double>{{ids.back(), 0.75}}));
}

// One thread publishes rising values for a few parameters as fast as it can, another takes them: the
// taker never sees a value go back or one that was not published, and ends with each last value.
TEST(OutputValues, TakerOnAnotherThreadSeesRisingValuesAndEndsWithTheLast) {
    OutputValues values;
    constexpr uint32_t kParameters = 6;
    constexpr int kRounds = 200000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int round = 1; round <= kRounds; ++round)
            for (uint32_t id = 0; id < kParameters; ++id) values.publish(id * 1000, round + id / 10.0);
        done = true;
    });

    std::map<uint32_t, double> seen;
    int takes = 0;
    auto check = [&](uint32_t id, double value) {
        const double round = value - (id / 1000) / 10.0;
        EXPECT_NEAR(round, std::round(round), 1e-9) << "a value that was never published";
        EXPECT_GE(value, seen[id]) << "parameter " << id << " went back";
        seen[id] = value;
    };
    while (!done) {
        values.take(check);
        ++takes;
    }
    producer.join();
    values.take(check);
    for (uint32_t id = 0; id < kParameters; ++id) EXPECT_EQ(seen[id * 1000], kRounds + id / 10.0);
    EXPECT_GT(takes, 0);
}

TEST(BridgeOutputValues, TheBlocksLastValueReachesTheController) {
    const std::string embed = testing::bundle(testing::kEmbed);
    BridgeInstance* instance =
        vel_vst3_load(embed.c_str(), testing::class_hex(embed, "Embed Editor").c_str(), 48000.0, "meter");
    ASSERT_NE(instance, nullptr) << vel_vst3_last_error();
    auto& controller = instance->controller;
    const auto received = [&] {
        return controller->ctrl.get_parameter_normalised(controller.get(), testing::kEmbedPeakId);
    };

    // The plug-in reports the first half's peak at the block's start and the block's at its end.
    testing::Block block = testing::Block::two_levels(480, 0.1f, 0.6f);
    ASSERT_EQ(vel_vst3_process(instance, block.left.data(), block.right.data(), 480), 0);
    ASSERT_EQ(instance->output_changes->count(), 1);
    ASSERT_EQ(instance->output_changes->queue_points(0).size(), 2u);
    forward_output_values(*instance);
    EXPECT_FLOAT_EQ(received(), 0.6f);

    // Blocks that report nothing (an empty one, a refused one) hand nothing on.
    controller->ctrl.set_parameter_normalised(controller.get(), testing::kEmbedPeakId, 0.125);
    testing::Block loud = testing::Block::two_levels(1024, 0.9f, 0.9f);
    ASSERT_EQ(vel_vst3_process(instance, loud.left.data(), loud.right.data(), 0), 0);
    EXPECT_EQ(vel_vst3_process(instance, loud.left.data(), loud.right.data(), 1025), 1);
    forward_output_values(*instance);
    EXPECT_EQ(received(), 0.125);

    // Several blocks between two forwards: only the latest level counts.
    for (float level : {0.9f, 0.3f}) {
        testing::Block next = testing::Block::two_levels(480, 0.0f, level);
        ASSERT_EQ(vel_vst3_process(instance, next.left.data(), next.right.data(), 480), 0);
    }
    forward_output_values(*instance);
    EXPECT_FLOAT_EQ(received(), 0.3f);
    vel_vst3_unload(instance);
}

}  // namespace
}  // namespace velmora::vst3
