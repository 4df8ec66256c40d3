// The editor thread without an X server: loading into slots, the identity a load leaves behind
// (also when it finishes after its time-out), the order of its commands, plug-ins destroyed on it,
// and every answer text of the slot commands that go through it. Windows are tested under Xvfb
// (chain_editor_test.cpp).
#include "vst3/chain/gui_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "audio_test_support.h"
#include "chain_threads.h"
#include "common/json.h"
#include "test_plugins.h"
#include "vst3/chain/chain_slots.h"
#include "vst3/chain/chain_status.h"
#include "vst3/chain/slot_commands.h"
#include "vst3/chain/worker.h"

using namespace velmora;
using namespace std::chrono_literals;
using vst3::testing::bundle;
using vst3::testing::CallLog;
using vst3::testing::class_hex;
using vst3::testing::kFault;
using vst3::testing::kGain;

namespace {

// Holds the editor thread inside a command until released.
class EditorThreadBlock {
  public:
    explicit EditorThreadBlock(GuiThread& gui) {
        gui.sender.send(gui::Run{[state = state_] {
            std::unique_lock lock(state->mutex);
            state->entered = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        }});
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, 10s, [&] { return state_->entered; });
    }
    ~EditorThreadBlock() { release(); }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Waits until the editor thread has carried out everything sent before.
void settle(GuiThread& gui) {
    std::promise<void> done;
    auto reached = done.get_future();
    gui.sender.send(gui::Run{[&done] { done.set_value(); }});
    ASSERT_EQ(reached.wait_for(20s), std::future_status::ready);
}

struct EditorThread : ::testing::Test, vst3::testing::ChainThreads {
    std::string fault_bundle = bundle(kFault);

    void SetUp() override {
        unsetenv("DISPLAY");  // editors cannot open here: every other command can
        ASSERT_NO_FATAL_FAILURE(start());
    }
    void TearDown() override {
        stop();
        unsetenv("VELMORA_TEST_FAULT_HANG_MS");
    }

    SlotLoadRequest fault_class(uint32_t slot, const std::string& class_name, const std::string& vendor) {
        return {slot, fault_bundle, class_hex(fault_bundle, class_name), class_name, vendor};
    }
    Status load(const SlotLoadRequest& request, std::chrono::milliseconds timeout = kLoadTimeout) {
        return load_slot(*worker, *gui, request, 48000, timeout);
    }
    std::string slot_json(uint32_t slot) {
        return json::write_compact(chain_status_snapshot(*worker).get("slots")->as_array()[slot]);
    }
    bool holds_plugin(uint32_t slot) {
        auto& holder = *worker->shared->slots[slot].plugin;
        std::lock_guard lock(holder.mutex);
        return holder.plugin.has_value();
    }
};

TEST_F(EditorThread, LoadFillsTheSlotAndAFailedLoadLeavesItEmptyWithItsTexts) {
    CallLog calls;
    auto first = fault_class(0, "Fault No Controller", "First Vendor");
    ASSERT_TRUE(load(first));
    EXPECT_EQ(
        slot_json(0),
        R"({"index":0,"plugin_loaded":true,"plugin_name":"Fault No Controller","plugin_vendor":"First Vendor","bypass":false,"wet":1.0,"process_count":0})");
    EXPECT_EQ(slot_snapshots(*worker)[0].cid_hex, first.cid_hex);

    // A class the bundle does not have: the old plug-in is gone first, the texts stay.
    test::LogCapture log;
    SlotLoadRequest missing{0, fault_bundle, std::string(32, '0'), "Missing", "Other Vendor"};
    EXPECT_EQ(load(missing).error(), "vel_vst3_load fehlgeschlagen: createInstance<IComponent> failed");
    EXPECT_NE(log.text().find("Bridge: entlade Plugin 'Fault No Controller'"), std::string::npos)
        << log.text();
    EXPECT_GE(calls.find("Fault No Controller: terminate"), 0);
    EXPECT_EQ(
        slot_json(0),
        R"({"index":0,"plugin_loaded":false,"plugin_name":null,"plugin_vendor":"First Vendor","bypass":false,"wet":1.0,"process_count":0})");
    EXPECT_EQ(slot_snapshots(*worker)[0].bundle_path, fault_bundle);

    EXPECT_EQ(load({0, fault_bundle, "xyz", "Bad", ""}).error(),
              "vel_vst3_load fehlgeschlagen: invalid cid_hex");
    EXPECT_EQ(load({0, std::string("a\0b", 3), "00", "Bad", ""}).error(),
              "bundle_path invalid: nul byte found in provided data at position: 1");
    EXPECT_EQ(load({7, fault_bundle, first.cid_hex, "x", ""}).error(), "Slot-Index 7 außerhalb 0..4");
}

TEST_F(EditorThread, ALoadFinishingAfterItsTimeOutBringsItsOwnIdentity) {
    ASSERT_TRUE(load(fault_class(0, "Fault No Controller", "Old Vendor")));
    ASSERT_TRUE(load(fault_class(1, "Fault No Controller", "")));
    auto [tx, rx] = make_channel<AudioBlock>(64);
    set_output(*worker, std::move(tx));

    setenv("VELMORA_TEST_FAULT_HANG_MS", "1500", 1);
    auto hanging = fault_class(0, "Fault Load Hangs", "Late Vendor");
    EXPECT_EQ(load(hanging, 200ms).error(), "GUI-Thread-Timeout: timed out waiting on channel");

    // The worker goes on meanwhile: it never waits for a load.
    ASSERT_TRUE(worker->input.try_send(AudioBlock{{0.5f, 0.5f}, 2}) == SendStatus::Ok);
    AudioBlock out;
    ASSERT_EQ(rx.recv_timeout(out, 1s), RecvStatus::Ok);
    EXPECT_EQ(out.samples, (std::vector<float>{0.25f, 0.25f})) << "slot 1 halved it, slot 0 is empty";

    settle(*gui);
    EXPECT_EQ(
        slot_json(0),
        R"({"index":0,"plugin_loaded":true,"plugin_name":"Fault Load Hangs","plugin_vendor":"Late Vendor","bypass":false,"wet":1.0,"process_count":0})");
    auto snapshot = slot_snapshots(*worker)[0];
    EXPECT_EQ(snapshot.cid_hex, hanging.cid_hex)
        << "the state saved next belongs to the plug-in that is there";
    EXPECT_EQ(snapshot.bundle_path, fault_bundle);
}

TEST_F(EditorThread, PluginsLeavingASlotAreDestroyedOnTheEditorThreadInOrder) {
    CallLog calls;
    ASSERT_TRUE(load(fault_class(2, "Fault Self Controller", "")));
    {
        EditorThreadBlock busy(*gui);
        ASSERT_TRUE(unload_slot(*worker, 2)) << "unloading does not wait for the editor thread";
        EXPECT_FALSE(holds_plugin(2));
        EXPECT_EQ(calls.find("Fault Self Controller: terminate"), -1);
    }
    settle(*gui);
    EXPECT_GE(calls.find("Fault Self Controller: terminate"), 0);

    // Install over an occupied slot: the displaced plug-in goes the same way.
    ASSERT_TRUE(load(fault_class(2, "Fault Empty State", "")));
    auto own = vst3::load_plugin(fault_bundle, class_hex(fault_bundle, "Fault Large State"), "Large", 48000);
    ASSERT_TRUE(own) << own.error();
    {
        EditorThreadBlock busy(*gui);
        ASSERT_TRUE(install_slot(*worker, 2, std::move(*own), {"", fault_bundle, "x"}));
        EXPECT_EQ(calls.find("Fault Empty State: terminate"), -1);
    }
    settle(*gui);
    EXPECT_GE(calls.find("Fault Empty State: terminate"), 0);

    // What the slots still hold when the editor thread ends goes with it.
    gui.reset();
    EXPECT_GE(calls.find("Fault Large State: terminate"), 0);
    EXPECT_FALSE(holds_plugin(2));
}

TEST_F(EditorThread, AnswerTextsOfTheEditorCommands) {
    EXPECT_EQ(open_slot_editor(*worker, *gui, 3).error(), "Slot 4 hat kein Plugin geladen");
    EXPECT_EQ(open_slot_editor(*worker, *gui, 4).error(), "Slot-Index 4 außerhalb 0..4");
    EXPECT_EQ(close_slot_editor(*worker, *gui, 4).error(), "Slot-Index 4 außerhalb 0..4");
    EXPECT_TRUE(close_slot_editor(*worker, *gui, 3)) << "closing the editor of an empty slot";

    ASSERT_TRUE(load(fault_class(0, "Fault Self Controller", "")));
    EXPECT_EQ(open_slot_editor(*worker, *gui, 0).error(), "open_view: XOpenDisplay failed");

    // The holder emptied before the editor thread got to the message.
    {
        auto [reply, answer] = make_channel<Status>(1);
        ASSERT_TRUE(gui->sender.send(gui::OpenEditor{std::move(reply), std::make_shared<LockedPlugin>()}));
        EXPECT_EQ(await_reply(answer, 10s).error(), "Kein Plugin im Slot");
    }

    // A busy editor thread: the command times out and is still carried out later.
    {
        CallLog calls;
        EditorThreadBlock busy(*gui);
        EXPECT_EQ(open_slot_editor(*worker, *gui, 0, 100ms).error(),
                  "GUI-Thread-Timeout: timed out waiting on channel");
        busy.release();
        settle(*gui);
        EXPECT_GE(calls.find("Fault Self Controller: createView editor"), 0);
    }

    // The editor thread ends with the message still queued: nobody will answer it.
    {
        EditorThreadBlock busy(*gui);
        ASSERT_TRUE(gui->sender.send(gui::Shutdown{}));
        auto [reply, answer] = make_channel<Status>(1);
        ASSERT_TRUE(gui->sender.send(gui::OpenEditor{std::move(reply), *slot_plugin(*worker, 0)}));
        busy.release();
        EXPECT_EQ(await_reply(answer, 10s).error(),
                  "GUI-Thread-Timeout: channel is empty and sending half is closed");
    }
    gui->thread.join();
    EXPECT_EQ(open_slot_editor(*worker, *gui, 0).error(), "GUI-Thread down: sending on a closed channel");
    EXPECT_EQ(close_slot_editor(*worker, *gui, 0).error(), "GUI-Thread down: sending on a closed channel");
    EXPECT_EQ(load(fault_class(1, "Fault Self Controller", "")).error(),
              "GUI-Thread down: sending on a closed channel");

    // With the editor thread gone a plug-in leaving its slot is destroyed at once.
    CallLog calls;
    ASSERT_TRUE(unload_slot(*worker, 0));
    EXPECT_GE(calls.find("Fault Self Controller: terminate"), 0);
}

TEST_F(EditorThread, ThreadCarriesItsName) {
    std::promise<std::string> name;
    gui->sender.send(gui::Run{[&name] {
        char text[16] = {};
        pthread_getname_np(pthread_self(), text, sizeof text);
        name.set_value(text);
    }});
    EXPECT_EQ(name.get_future().get(), "vst3-gui");
}

}  // namespace
