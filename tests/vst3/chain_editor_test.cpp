// Slot editors on a real X server with a window manager (run through with_xvfb.sh), opened and
// closed by the editor thread while blocks flow through the chain worker: a click in the DPF gain's
// editor reaching the next blocks, the close command, the window manager's close, closing all
// editors, unloading a slot whose editor is open, and an editor that hangs while audio goes on.
// Also run under AddressSanitizer and ThreadSanitizer (run_sanitized.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "chain_threads.h"
#include "test_plugins.h"
#include "vst3/chain/chain_slots.h"
#include "vst3/chain/gui_thread.h"
#include "vst3/chain/slot_commands.h"
#include "vst3/chain/worker.h"
#include "wait_for.h"

using namespace velmora;
using namespace std::chrono_literals;
using vst3::testing::bundle;
using vst3::testing::class_hex;
using vst3::testing::kFault;
using vst3::testing::kGain;

namespace {

// Sanitizer builds on a busy machine can take seconds to map a first OpenGL window or to load.
constexpr std::chrono::seconds kSlow{60};

int run(const std::string& command) { return std::system(command.c_str()); }

// The output of a shell command.
std::string output_of(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
        pclose(pipe);
    }
    return text;
}

// The id of the visible window with exactly this title, 0 when there is none within `limit`.
unsigned long window_titled(const std::string& title, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        const std::string id = output_of("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
        if (!id.empty()) return std::stoul(id);
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return 0;
}

bool window_gone(const std::string& title) {
    return velmora::testing::wait_for(
        [&] {
            return output_of("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null").empty();
        },
        30s);
}

// Sends a block of 480 stereo frames every few milliseconds, as a capture would, and keeps the
// latest processed block.
class Feeder {
  public:
    explicit Feeder(PluginWorker& worker) : worker_(worker) {
        auto [tx, rx] = make_channel<AudioBlock>(64);
        set_output(worker, std::move(tx));
        output_ = std::move(rx);
        thread_ = std::thread([this] {
            while (!stop_) {
                std::vector<float> samples(960, 0.4f);
                worker_.input.try_send(AudioBlock{std::move(samples), 2});
                AudioBlock out;
                while (output_.try_recv(out) == RecvStatus::Ok) {
                    latest_.store(out.samples.empty() ? -1.0f : out.samples[0]);
                    ++received_;
                }
                std::this_thread::sleep_for(3ms);
            }
        });
    }
    ~Feeder() {
        stop_ = true;
        thread_.join();
        set_output(worker_, Sender<AudioBlock>());
    }
    // Waits until a processed block shows `value` in its first sample.
    bool shows(float value, std::chrono::seconds limit = 20s) {
        return velmora::testing::wait_for([&] { return std::abs(latest_.load() - value) < 1e-3f; }, limit,
                                          5ms);
    }
    uint64_t received() const { return received_.load(); }
    // Waits until more than `count` processed blocks have come back. The worker hands on what
    // gathered every 100 ms, later under a sanitizer, so this waits for a few of its periods.
    bool receives_more_than(uint64_t count, std::chrono::seconds limit = 5s) {
        return velmora::testing::wait_for([&] { return received_.load() > count; }, limit, 5ms);
    }

  private:
    PluginWorker& worker_;
    Receiver<AudioBlock> output_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<float> latest_{0};
    std::atomic<uint64_t> received_{0};
};

struct SlotEditors : ::testing::Test, vst3::testing::ChainThreads {
    std::string gain_cid = class_hex(bundle(kGain), "Velmora Test Gain");

    static void SetUpTestSuite() { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through with_xvfb.sh"; }
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }
    void TearDown() override { stop(); }

    void load_gain(uint32_t slot, const std::string& title) {
        Status loaded =
            load_slot(*worker, *gui, {slot, bundle(kGain), gain_cid, title, "Velmora Tests"}, 48000, kSlow);
        ASSERT_TRUE(loaded) << loaded.error();
    }
    void open_editor(uint32_t slot) {
        Status opened = open_slot_editor(*worker, *gui, slot, kSlow);
        ASSERT_TRUE(opened) << "slot " << slot << ": " << opened.error();
    }
    // Whether the slot's editor is open, asked on the editor thread, which owns the window.
    bool editor_open(uint32_t slot) {
        std::promise<bool> open;
        PluginHolder holder = *slot_plugin(*worker, slot);
        gui->sender.send(gui::Run{[&open, holder] {
            std::lock_guard lock(holder->mutex);
            open.set_value(holder->plugin && vel_vst3_is_editor_open(holder->plugin->handle()) == 1);
        }});
        return open.get_future().get();
    }
};

TEST_F(SlotEditors, AClickInTheEditorReachesTheNextBlocksAndEveryWayOfClosingWorks) {
    Feeder feeder(*worker);
    load_gain(0, "Chain Gain A");
    ASSERT_TRUE(feeder.shows(0.4f)) << "gain 1.0 passes the block unchanged";

    ASSERT_NO_FATAL_FAILURE(open_editor(0));
    ASSERT_NO_FATAL_FAILURE(open_editor(0));
    const unsigned long window = window_titled("Chain Gain A");
    ASSERT_NE(window, 0u);
    EXPECT_EQ(output_of("xdotool search --onlyvisible --name '^Chain Gain A$' | wc -l"), "1\n");
    std::this_thread::sleep_for(300ms);  // the editor draws and settles

    // x = 80 of 320 is gain 0.5 in this editor.
    ASSERT_EQ(run("xdotool mousemove --window " + std::to_string(window) + " 80 80 click 1"), 0);
    EXPECT_TRUE(feeder.shows(0.2f)) << "the click did not reach processing";

    ASSERT_TRUE(close_slot_editor(*worker, *gui, 0));
    EXPECT_TRUE(window_gone("Chain Gain A"));
    EXPECT_FALSE(editor_open(0));

    ASSERT_NO_FATAL_FAILURE(open_editor(0));
    const unsigned long reopened = window_titled("Chain Gain A");
    ASSERT_NE(reopened, 0u);
    ASSERT_EQ(run("wmctrl -i -c " + std::to_string(reopened)), 0);
    EXPECT_TRUE(window_gone("Chain Gain A"));
    EXPECT_FALSE(editor_open(0)) << "the window manager's close closes the editor";

    load_gain(1, "Chain Gain B");
    ASSERT_NO_FATAL_FAILURE(open_editor(0));
    ASSERT_NO_FATAL_FAILURE(open_editor(1));
    ASSERT_NE(window_titled("Chain Gain B"), 0u);
    close_all_editors(*worker, *gui);
    EXPECT_TRUE(window_gone("Chain Gain A"));
    EXPECT_TRUE(window_gone("Chain Gain B"));
    EXPECT_FALSE(editor_open(0));
    EXPECT_FALSE(editor_open(1));
    EXPECT_TRUE(feeder.shows(0.2f)) << "the gain kept its value through all of it";
}

TEST_F(SlotEditors, UnloadingASlotWhoseEditorIsOpenWhileBlocksFlow) {
    Feeder feeder(*worker);
    for (int round = 0; round < 3; ++round) {
        load_gain(2, "Chain Gain C");
        ASSERT_NO_FATAL_FAILURE(open_editor(2));
        ASSERT_NE(window_titled("Chain Gain C"), 0u) << "round " << round;
        std::this_thread::sleep_for(200ms);  // the editor's timers run meanwhile
        ASSERT_TRUE(unload_slot(*worker, 2));
        EXPECT_TRUE(window_gone("Chain Gain C")) << "round " << round;
    }
    // A load replacing a plug-in whose editor is open does the same.
    load_gain(2, "Chain Gain C");
    ASSERT_NO_FATAL_FAILURE(open_editor(2));
    ASSERT_NE(window_titled("Chain Gain C"), 0u);
    load_gain(2, "Chain Gain D");
    EXPECT_TRUE(window_gone("Chain Gain C"));
    EXPECT_TRUE(feeder.shows(0.4f));
    EXPECT_TRUE(feeder.receives_more_than(feeder.received())) << "blocks kept flowing";
}

TEST_F(SlotEditors, AnEditorThatHangsDoesNotStallTheAudio) {
    setenv("VELMORA_TEST_FAULT_HANG_MS", "2000", 1);
    Feeder feeder(*worker);
    const std::string fault = bundle(kFault);
    Status loaded =
        load_slot(*worker, *gui, {0, fault, class_hex(fault, "Fault Editor Hangs"), "Hanging Editor", ""},
                  48000, kSlow);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(feeder.shows(0.2f)) << "the fault plug-in halves";

    auto opening = std::async(std::launch::async, [&] { return open_slot_editor(*worker, *gui, 0, 300ms); });
    EXPECT_EQ(opening.get().error(), "GUI-Thread-Timeout: timed out waiting on channel");
    // The editor thread is still inside the plug-in's editor (for 1.7 s more); the worker goes on.
    EXPECT_TRUE(feeder.receives_more_than(feeder.received() + 20, 1s))
        << "blocks stopped while the editor hung";
    EXPECT_NE(window_titled("Hanging Editor"), 0u) << "the editor opens once the plug-in returns";
    ASSERT_TRUE(unload_slot(*worker, 0));
    EXPECT_TRUE(window_gone("Hanging Editor"));
    unsetenv("VELMORA_TEST_FAULT_HANG_MS");
}

}  // namespace
