// The bridge on the DPF gain plug-ins, without any display: load, process, edits, state round trip
// into a second instance, unload.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/module_registry.h"
#include "test_plugins.h"
#include "vst3/bridge/bridge.h"

namespace velmora::vst3 {
namespace {

using testing::Block;
using testing::bundle;

// Runs each TEST_P below once per bundle named in the instantiation at the end. SetUp turns the
// parameter into a bundle path and a class id, and load() opens a new instance from them, which
// the test has to unload.
class GainBridge : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        unsetenv("DISPLAY");  // none of this may need a display
        bundle_ = bundle(GetParam());
        cid_ = testing::class_hex(
            bundle_, GetParam() == testing::kGain ? "Velmora Test Gain" : "Velmora Test Gain Plain");
    }
    // gtest's fatal ASSERT macros work only in functions returning void, so this reports a failure
    // with EXPECT and each caller asserts on the pointer before using it.
    BridgeInstance* load() {
        BridgeInstance* instance = vel_vst3_load(bundle_.c_str(), cid_.c_str(), 48000.0, "Gain");
        EXPECT_NE(instance, nullptr) << vel_vst3_last_error();
        return instance;
    }
    std::string bundle_, cid_;
};

// One instance is edited and saved, a second one restores that state, and both must then produce
// the same output.
TEST_P(GainBridge, ProcessesEditsAndCarriesStateIntoASecondInstance) {
    BridgeInstance* first = load();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(vel_vst3_get_sample_rate(first), 48000.0);

    // Unity gain at first: the output is the input.
    Block input(1024);
    // process overwrites its buffers, so each pass starts from a fresh copy of input.
    Block block = input;
    ASSERT_EQ(vel_vst3_process(first, block.left.data(), block.right.data(), 1024), 0)
        << vel_vst3_last_error();
    EXPECT_EQ(block.left, input.left);
    EXPECT_EQ(block.right, input.right);

    // Gain ranges 0 to 2: normalised 0.25 is 0.5. The edit reaches the very next block.
    const v3_param_id gain = testing::param_id_by_title(*first, "Gain");
    testing::edit_parameter(*first, gain, 0.25);
    block = input;
    // Only 480 of the 1024 frames are processed, which leaves a tail to show that nothing is
    // written past the given length.
    ASSERT_EQ(vel_vst3_process(first, block.left.data(), block.right.data(), 480), 0);
    for (int i = 0; i < 480; ++i) {
        ASSERT_FLOAT_EQ(block.left[i], input.left[i] * 0.5f) << i;
        ASSERT_FLOAT_EQ(block.right[i], input.right[i] * 0.5f) << i;
    }
    EXPECT_EQ(block.left[480], input.left[480]);  // beyond the block: untouched

    uint8_t* state = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(vel_vst3_get_state(first, &state, &size), 0) << vel_vst3_last_error();
    EXPECT_GT(size, 0u);

    BridgeInstance* second = load();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(platform::loaded_module_count(), 1u) << "two instances share one load";
    ASSERT_EQ(vel_vst3_set_state(second, state, size), 0) << vel_vst3_last_error();
    // Freed before the second instance processes, so its output cannot depend on this buffer.
    vel_vst3_free_state(state);

    Block a = input, b = input;
    ASSERT_EQ(vel_vst3_process(first, a.left.data(), a.right.data(), 1024), 0);
    ASSERT_EQ(vel_vst3_process(second, b.left.data(), b.right.data(), 1024), 0);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
    // Equal outputs alone would also pass if both instances were back at unity gain; this confirms
    // that the 0.5 was restored.
    EXPECT_FLOAT_EQ(b.left[10], input.left[10] * 0.5f);

    vel_vst3_unload(first);
    // The second instance still uses the module, so unloading the first must not close it. Only
    // the last unload brings the count to 0.
    EXPECT_EQ(platform::loaded_module_count(), 1u);
    vel_vst3_unload(second);
    EXPECT_EQ(platform::loaded_module_count(), 0u);
}

TEST_P(GainBridge, EditsMadeBetweenBlocksAllArriveInOrderAtOffsetZero) {
    BridgeInstance* instance = load();
    ASSERT_NE(instance, nullptr);
    const v3_param_id gain = testing::param_id_by_title(*instance, "Gain");
    // The repeated 0.2 is deliberate: equal neighbouring values must not be merged, so four edits
    // give four points.
    for (double value : {0.1, 0.2, 0.2, 0.75}) testing::edit_parameter(*instance, gain, value);

    Block input(256);
    Block block = input;
    ASSERT_EQ(vel_vst3_process(instance, block.left.data(), block.right.data(), 256), 0);
    // The list handed to the plug-in keeps the block's changes until the next block.
    const ParameterChanges& changes = *instance->input_changes;
    // All four edits are for one parameter, so they share a single queue.
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes.queue_id(0), gain);
    // Each pair is a sample offset and a normalised value.
    const std::vector<std::pair<int32_t, double>> expected = {{0, 0.1}, {0, 0.2}, {0, 0.2}, {0, 0.75}};
    EXPECT_EQ(changes.queue_points(0), expected);

    // No edit happens before this block, so its change list has to be empty.
    block = input;
    ASSERT_EQ(vel_vst3_process(instance, block.left.data(), block.right.data(), 256), 0);
    EXPECT_EQ(instance->input_changes->count(), 0) << "edits are delivered once";
    vel_vst3_unload(instance);
}

// Tests both sides of each limit: 1024 and 0 frames are accepted, 1025 and -1 are refused.
TEST_P(GainBridge, BlockLengthLimits) {
    BridgeInstance* instance = load();
    ASSERT_NE(instance, nullptr);
    // One frame longer than the largest block, so the buffers really hold the 1025 frames that the
    // refused call asks for.
    Block input(1025);
    struct Case {
        int32_t frames;
        int32_t rc;
        const char* error;
    };
    for (const Case& c : {Case{1024, 0, ""}, Case{0, 0, ""}, Case{1025, 1, "num_samples > max_block_size"},
                          Case{-1, 1, "num_samples < 0"}}) {
        Block block = input;
        block.left.resize(1025);
        EXPECT_EQ(vel_vst3_process(instance, block.left.data(), block.right.data(), c.frames), c.rc)
            << c.frames;
        // The error text is compared only for refused calls; the empty strings of the accepted
        // cases are not used.
        if (c.rc) {
            EXPECT_STREQ(vel_vst3_last_error(), c.error);
            EXPECT_EQ(block.left, input.left) << "buffers untouched";
        }
    }
    vel_vst3_unload(instance);
}

// The editor thread edits while the audio thread processes: every edit arrives once, in order.
TEST_P(GainBridge, EditsFromAnotherThreadArriveOnceAndInOrder) {
    BridgeInstance* instance = load();
    ASSERT_NE(instance, nullptr);
    const v3_param_id gain = testing::param_id_by_title(*instance, "Gain");
    constexpr int kEdits = 5000;
    // Set only after the last edit has been made, so reading true means that every edit is already
    // waiting or delivered.
    std::atomic<bool> done{false};
    std::thread editor([&] {
        for (int i = 1; i <= kEdits; ++i)
            testing::edit_parameter(*instance, gain, static_cast<double>(i) / kEdits);
        done = true;
    });
    std::vector<double> received;
    Block block(64);
    for (bool last_pass = false; !last_pass;) {
        // The flag has to be read before processing. Read afterwards, it could turn true for edits
        // made since that call, and the loop would end without collecting them. This way one full
        // pass always follows the last edit.
        last_pass = done.load();
        ASSERT_EQ(vel_vst3_process(instance, block.left.data(), block.right.data(), 64), 0);
        // Collected after every call, since the next process replaces the list.
        const ParameterChanges& changes = *instance->input_changes;
        for (int32_t q = 0; q < changes.count(); ++q)
            for (const auto& [offset, value] : changes.queue_points(q)) received.push_back(value);
    }
    editor.join();
    ASSERT_EQ(received.size(), static_cast<size_t>(kEdits));
    // Exact comparison works because both sides compute the same division: received[0] is 1/5000
    // and received[4999] is 1.
    for (int i = 0; i < kEdits; ++i) ASSERT_EQ(received[i], static_cast<double>(i + 1) / kEdits) << i;
    vel_vst3_unload(instance);
}

// The editor thread waits in the loop; a readable wake descriptor (its command queue) ends the wait.
TEST(EditorLoop, WakeDescriptorEndsTheWait) {
    unsetenv("DISPLAY");
    const int wake = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    const uint64_t one = 1;
    // The descriptor is readable before the thread starts, so the result does not depend on which
    // thread runs first.
    ASSERT_EQ(write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    std::atomic<bool> returned{false};
    std::thread editor([&] {
        vel_vst3_run_editor_loop(60000, wake);
        returned = true;
    });
    // Polls for about 10 seconds at most, so a loop that ignores the descriptor is reported before
    // the join.
    for (int i = 0; i < 1000 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(returned) << "still waiting although the wake descriptor is readable";
    // The thread has to finish before wake is closed, because the loop is still using the
    // descriptor until it returns.
    editor.join();
    close(wake);
}

INSTANTIATE_TEST_SUITE_P(DpfGain, GainBridge, ::testing::Values(testing::kGain, testing::kGainPlain));

}  // namespace
}  // namespace velmora::vst3
