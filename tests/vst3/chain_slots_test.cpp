// The chain worker with real plug-ins in its slots: dry/wet, bypass, pieces of 1024 frames, slot
// order and a failing slot, channel layouts, the slot operations and what the status shows.
// Plug-ins are loaded on the test thread here; the editor thread has tests of its own.
#include "vst3/chain/chain_slots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio_test_support.h"
#include "common/json.h"
#include "test_plugins.h"
#include "vst3/chain/chain_status.h"
#include "vst3/chain/worker.h"

using namespace velmora;
using namespace std::chrono_literals;
using vst3::BridgePlugin;
using vst3::testing::bundle;
using vst3::testing::CallLog;
using vst3::testing::class_hex;
using vst3::testing::kFault;
using vst3::testing::kGain;

namespace {

// Feeds blocks to a running worker whose slots hold real plug-ins, then compares the samples,
// counters and status it produces. The halving plug-in makes each pass visible as a factor of 0.5,
// so the factor of the output tells which slots ran and how they were mixed. Blocks go in through
// feed, which waits on the worker's shared counters, and come out through processed. Slot settings
// persist between blocks, so the order of steps within a test matters.
constexpr char kHalving[] = "Fault No Controller";  // halves its input
constexpr char kFailing[] = "Fault Process";        // fails every block

struct ChainSlots : ::testing::Test {
    std::shared_ptr<PluginWorker> worker;
    Receiver<AudioBlock> output;

    void SetUp() override {
        auto w = spawn_plugin_worker();
        ASSERT_TRUE(w.ok());
        worker = *w;
        // Room for 16 blocks is ample, as feed lets only one be in flight and a test may leave
        // some unread.
        auto [tx, rx] = make_channel<AudioBlock>(16);
        set_output(*worker, std::move(tx));
        output = std::move(rx);
    }
    void TearDown() override {
        // Empties the slots while the worker still exists. Slots that hold nothing unload without
        // error.
        for (uint32_t slot = 0; slot < kChainSlots; ++slot) unload_slot(*worker, slot);
    }

    BridgePlugin load(const std::string& bundle_name, const std::string& class_name, double rate = 48000) {
        auto loaded = vst3::load_plugin(bundle(bundle_name), class_hex(bundle(bundle_name), class_name),
                                        class_name, rate);
        EXPECT_TRUE(loaded) << loaded.error();
        return std::move(*loaded);
    }
    void install(uint32_t slot, const std::string& class_name, const std::string& vendor = "Velmora Tests") {
        // The info is only descriptive text beside a plug-in that is already loaded, so "cid" need
        // not be a real class id.
        ASSERT_TRUE(install_slot(*worker, slot, load(kFault, class_name), {vendor, bundle(kFault), "cid"}));
    }

    // Sends one block and waits until the worker has counted it out (sent or dropped).
    void feed(std::vector<float> samples) {
        auto& s = *worker->shared;
        // Read before sending, because a fast worker could count the block before a later read.
        // The sum works only with one block in flight, so feed must not be called from two threads
        // at once.
        const uint64_t outcomes = s.chunks_out + s.chunks_dropped + 1;
        ASSERT_EQ(worker->input.try_send(AudioBlock{std::move(samples), 2}), SendStatus::Ok);
        // The deadline turns a stuck worker into a failed assertion below instead of an endless
        // wait.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (s.chunks_out + s.chunks_dropped < outcomes && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(s.chunks_out + s.chunks_dropped, outcomes) << "the worker did not finish the block";
    }
    // Takes the oldest block not yet read. Call it once for each feed that gets through, or a
    // later comparison sees an earlier block; a dropped block leaves nothing to read.
    AudioBlock processed() {
        AudioBlock block;
        EXPECT_EQ(output.recv_timeout(block, 5s), RecvStatus::Ok);
        return block;
    }
    // Counts successful plug-in calls, not blocks, so one block of 2500 frames adds 3.
    uint64_t count(uint32_t slot) { return worker->shared->slots[slot].process_count->load(); }
};

// Interleaved stereo frames, left and right different and no value repeating within a piece.
std::vector<float> ramp(size_t frames) {
    std::vector<float> samples(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        // Left climbs from -0.45 towards 0.45 every 1500 frames and right falls from 0.2 towards
        // -0.3 every 700. Neither period divides 1024, so a piece repeated or put in the wrong
        // place would give wrong samples.
        samples[2 * i] = 0.9f * static_cast<float>(i % 1500) / 1500.0f - 0.45f;
        samples[2 * i + 1] = -0.5f * static_cast<float>(i % 700) / 700.0f + 0.2f;
    }
    return samples;
}

void expect_scaled(const std::vector<float>& in, const AudioBlock& out, float factor, const char* what) {
    // The size is checked first because the loop indexes both vectors by the input's length.
    ASSERT_EQ(out.samples.size(), in.size()) << what;
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_NEAR(out.samples[i], in[i] * factor, 1e-6f) << what << " at sample " << i;
}

TEST_F(ChainSlots, EveryOperationRefusesSlotFourAndChangesNothing) {
    // Created before the plug-in is loaded so that its calls are recorded.
    CallLog calls;
    const std::string before = json::write_compact(chain_status_snapshot(*worker));
    const std::string message = "Slot-Index 4 außerhalb 0..4";
    EXPECT_EQ(unload_slot(*worker, 4).error(), message);
    EXPECT_EQ(set_slot_wet(*worker, 4, 0.5f).error(), message);
    EXPECT_EQ(set_slot_bypass(*worker, 4, true).error(), message);
    EXPECT_EQ(slot_plugin(*worker, 4).error(), message);
    EXPECT_EQ(set_slot_info(*worker, 4, {"v", "b", "c"}).error(), message);
    // This index fits uint32_t but not a signed 32-bit integer, so the message also shows that it
    // is printed unsigned.
    EXPECT_EQ(set_slot_wet(*worker, 4000000000u, 0.5f).error(), "Slot-Index 4000000000 außerhalb 0..4");

    // The plug-in handed to a refused install is destroyed, not left behind.
    EXPECT_EQ(install_slot(*worker, 4, load(kFault, kHalving), {"v", "b", "c"}).error(), message);
    // find gives -1 when the text is absent, so any position from 0 up means the plug-in was
    // terminated.
    EXPECT_GE(calls.find(std::string(kHalving) + ": terminate"), 0);
    EXPECT_EQ(json::write_compact(chain_status_snapshot(*worker)), before);
}

TEST_F(ChainSlots, DryWetAndBypassMixAsTheyShouldInPiecesOf1024Frames) {
    install(2, kHalving);
    // 2500 frames: three plug-in calls of 1024, 1024 and 452 frames.
    const std::vector<float> in = ramp(2500);
    // The expected factor is wet * 0.5 + (1 - wet): a wet of 0.25 gives 0.125 + 0.75 = 0.875. At
    // 0.999 a real mix would give 0.5005, which the tolerance of 1e-6 would catch, so that row
    // proves the mix is skipped.
    struct Case {
        const char* what;
        float wet;
        bool bypass;
        float factor;
        uint64_t calls;
    } cases[] = {
        {"fully wet: the processed signal", 1.0f, false, 0.5f, 3},
        {"0.999 passes the processed signal unmixed", 0.999f, false, 0.5f, 3},
        {"half wet: the mean of input and output", 0.5f, false, 0.75f, 3},
        {"a quarter wet", 0.25f, false, 0.875f, 3},
        {"dry: the input, though the plug-in still runs", 0.0f, false, 1.0f, 3},
        {"bypassed: the plug-in is not called", 0.5f, true, 1.0f, 0},
    };
    for (const Case& c : cases) {
        // Both settings are written for every row, since the slot keeps those of the row before.
        ASSERT_TRUE(set_slot_wet(*worker, 2, c.wet));
        ASSERT_TRUE(set_slot_bypass(*worker, 2, c.bypass));
        // The count keeps growing over the rows, so only the difference belongs to this block.
        const uint64_t before = count(2);
        feed(in);
        expect_scaled(in, processed(), c.factor, c.what);
        EXPECT_EQ(count(2) - before, c.calls) << c.what;
    }

    // Stored values are clamped to 0..1.
    set_slot_wet(*worker, 2, 1.7f);
    EXPECT_EQ(slot_snapshots(*worker)[2].wet, 1.0f);
    set_slot_wet(*worker, 2, -0.2f);
    EXPECT_EQ(slot_snapshots(*worker)[2].wet, 0.0f);
}

TEST_F(ChainSlots, SlotsRunInOrderAndAFailingSlotDropsTheBlock) {
    install(0, kHalving);
    install(1, kFailing);
    install(2, kHalving);
    const std::vector<float> in = ramp(480);
    {
        test::LogCapture log;
        feed(in);
        EXPECT_NE(log.text().find("Chain-Slot 1: process-Fehler: process:  — Chunk droppen"),
                  std::string::npos)
            << log.text();
    }
    EXPECT_EQ(worker->shared->chunks_dropped.load(), 1u);
    EXPECT_EQ(worker->shared->chunks_out.load(), 0u) << "nothing is sent for a failed block";
    EXPECT_EQ(count(0), 1u);
    EXPECT_EQ(count(1), 0u) << "a failed call is not counted";
    EXPECT_EQ(count(2), 0u) << "the slots after the failing one do not run";

    // The plug-in stays in its slot; with it bypassed the next block passes both halving slots.
    ASSERT_TRUE(set_slot_bypass(*worker, 1, true));
    // The failed block sent nothing, so the next processed call returns this one, scaled by 0.5 *
    // 0.5.
    feed(in);
    expect_scaled(in, processed(), 0.25f, "two halving slots");
    EXPECT_EQ(count(0), 2u);
    EXPECT_EQ(count(2), 1u);
    EXPECT_TRUE(slot_snapshots(*worker)[1].name == kFailing);

    // A mix reads the slot's own input, the output of the slots before it.
    ASSERT_TRUE(set_slot_wet(*worker, 2, 0.5f));
    feed(in);
    // Slot 0 gives 0.5 and slot 2 keeps 0.75 of that, 0.375 in all. Mixing with the block as it
    // entered the chain would give 0.5 + 0.125 = 0.625 instead.
    expect_scaled(in, processed(), 0.5f * 0.75f, "second halving slot half wet");
}

TEST_F(ChainSlots, MonoAndWideBlocksPassThePlugins) {
    install(0, kHalving);
    // The worker's channel setting decides the layout, not the block's own field: feed marks each
    // block as 2 channels, yet this one is handled as mono.
    set_channels(*worker, 1);
    feed({0.5f, -0.25f, 0.125f});
    AudioBlock mono = processed();
    EXPECT_EQ(mono.channels, 1);
    // Exact comparison works because these values and their halves are exact in binary floating
    // point.
    EXPECT_EQ(mono.samples, (std::vector<float>{0.25f, -0.125f, 0.0625f}));

    // Six channels: 6001 samples make 1000 frames, whose first two channels are processed.
    set_channels(*worker, 6);
    // 6001 / 6 leaves one sample over, which is discarded. Each sample holds its channel number
    // times 0.1, so the two channels kept come out as 0.0 and 0.05 after halving; index 1999 is
    // the second channel of the last frame.
    std::vector<float> wide(6001);
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<float>(i % 6) * 0.1f;
    const uint64_t before = count(0);
    feed(wide);
    AudioBlock out = processed();
    EXPECT_EQ(out.channels, 2);
    ASSERT_EQ(out.samples.size(), 2000u);
    EXPECT_FLOAT_EQ(out.samples[0], 0.0f);
    EXPECT_FLOAT_EQ(out.samples[1], 0.05f);
    EXPECT_FLOAT_EQ(out.samples[1999], 0.05f);
    // 1000 frames fit in one piece of 1024.
    EXPECT_EQ(count(0) - before, 1u);
}

TEST_F(ChainSlots, StatusSnapshotsAndUnloadShowWhatTheSlotsHold) {
    // The rate differs from the 48000 used by the other plug-ins, so the status shows whose rate
    // it reports.
    ASSERT_TRUE(
        install_slot(*worker, 1, load(kGain, "Velmora Test Gain", 44100), {"", bundle(kGain), "ABC"}));
    ASSERT_TRUE(set_slot_bypass(*worker, 1, true));
    // Slot 0 gets texts but no plug-in, so a vendor can appear while plugin_loaded is false.
    ASSERT_TRUE(set_slot_info(*worker, 0, {"Vendor Only", "/x.vst3", "00"}));
    install(3, kHalving);
    ASSERT_TRUE(set_slot_wet(*worker, 3, 0.3f));
    feed(ramp(100));

    json::Value status = chain_status_snapshot(*worker);
    // Empty names and vendors become null here, while slot_snapshots below returns empty strings.
    // Slot 1 counts nothing because it is bypassed. The wet value 0.3f, which is slightly above
    // 0.3 as a double, must still be written as 0.3.
    EXPECT_EQ(
        json::write_compact(status),
        R"({"slots":[)"
        R"({"index":0,"plugin_loaded":false,"plugin_name":null,"plugin_vendor":"Vendor Only","bypass":false,"wet":1.0,"process_count":0},)"
        R"({"index":1,"plugin_loaded":true,"plugin_name":"Velmora Test Gain","plugin_vendor":null,"bypass":true,"wet":1.0,"process_count":0},)"
        R"({"index":2,"plugin_loaded":false,"plugin_name":null,"plugin_vendor":null,"bypass":false,"wet":1.0,"process_count":0},)"
        R"({"index":3,"plugin_loaded":true,"plugin_name":"Fault No Controller","plugin_vendor":"Velmora Tests","bypass":false,"wet":0.3,"process_count":1})"
        R"(],"sample_rate":44100.0,"chunks_in":1,"chunks_out":1,"chunks_dropped":0})");

    auto snapshots = slot_snapshots(*worker);
    EXPECT_EQ(snapshots[0].name, "");
    EXPECT_EQ(snapshots[0].vendor, "Vendor Only");
    EXPECT_EQ(snapshots[0].bundle_path, "/x.vst3");
    EXPECT_EQ(snapshots[1].name, "Velmora Test Gain");
    EXPECT_EQ(snapshots[1].cid_hex, "ABC");
    EXPECT_TRUE(snapshots[1].bypass);
    EXPECT_EQ(snapshots[3].wet, 0.3f);

    // Unloading empties the plug-in, the texts and the count; wet and bypass stay with the slot.
    ASSERT_TRUE(set_slot_bypass(*worker, 3, true));
    ASSERT_TRUE(unload_slot(*worker, 3));
    ASSERT_TRUE(unload_slot(*worker, 3)) << "an empty slot unloads without error";
    EXPECT_EQ(
        json::write_compact(chain_status_snapshot(*worker).get("slots")->as_array()[3]),
        R"({"index":3,"plugin_loaded":false,"plugin_name":null,"plugin_vendor":null,"bypass":true,"wet":0.3,"process_count":0})");
    EXPECT_EQ(slot_snapshots(*worker)[3].bundle_path, "");

    // The sample rate comes from the lowest slot with a plug-in, bypassed or not.
    ASSERT_TRUE(install_slot(*worker, 2, load(kFault, kHalving, 96000), {}));
    EXPECT_EQ(chain_status_snapshot(*worker).get("sample_rate")->as_double(), 44100.0);
    // With slot 1 gone and slot 3 already empty, slot 2 is the only slot left to supply a rate.
    ASSERT_TRUE(unload_slot(*worker, 1));
    EXPECT_EQ(chain_status_snapshot(*worker).get("sample_rate")->as_double(), 96000.0);
}

TEST_F(ChainSlots, PluginsLeavingASlotGoToTheDisposal) {
    CallLog calls;
    std::vector<BridgePlugin> disposed;
    std::vector<std::thread::id> threads;
    // The callback takes ownership and holds references to locals of this test.
    set_plugin_disposal(*worker, [&](BridgePlugin plugin) {
        disposed.push_back(std::move(plugin));
        threads.push_back(std::this_thread::get_id());
    });
    install(0, kHalving);
    install(0, "Fault Self Controller");  // displaces the first
    ASSERT_TRUE(unload_slot(*worker, 0));
    EXPECT_EQ(install_slot(*worker, 9, load(kFault, "Fault Empty State"), {}).error(),
              "Slot-Index 9 außerhalb 0..4");
    // The displaced plug-in, the unloaded one and the one refused for slot 9 arrive in that order.
    ASSERT_EQ(disposed.size(), 3u);
    EXPECT_EQ(disposed[0].name(), kHalving);
    EXPECT_EQ(disposed[1].name(), "Fault Self Controller");
    EXPECT_EQ(disposed[2].name(), "Fault Empty State");
    EXPECT_EQ(calls.find(std::string(kHalving) + ": terminate"), -1) << "the disposal decides when it goes";
    // Clearing the vector destroys the plug-ins, and only then does terminate show up in the log.
    disposed.clear();
    EXPECT_GE(calls.find(std::string(kHalving) + ": terminate"), 0);

    // Processing keeps going through all of it.
    set_plugin_disposal(*worker, nullptr);
    install(0, kHalving);
    const std::vector<float> in = ramp(64);
    feed(in);
    expect_scaled(in, processed(), 0.5f, "after the changes");
}

}  // namespace
