// The chain's slot commands through the dispatcher, on the scripted device layer: what
// chain_load_slot takes from the running capture.
#include "core/chain_commands.h"

#include <gtest/gtest.h>

#include "audio/audio_state.h"
#include "audio/mixer.h"
#include "core/dispatcher.h"
#include "fake_device_layer.h"
#include "vst3/chain/gui_thread.h"
#include "vst3/chain/worker.h"

using namespace velmora;
using velmora::testing::FakeDeviceLayer;

namespace {

// Runs a real worker together with a real GUI thread, connected to each other, so that an actual
// plugin bundle can be loaded; only the audio devices are scripted.
struct ChainCommands : ::testing::Test {
    std::shared_ptr<FakeDeviceLayer> layer = std::make_shared<FakeDeviceLayer>();
    SharedStates states;
    const std::string fault = std::string(VELMORA_TEST_PLUGIN_DIR) + "/velmora_test_fault.vst3";
    // The fault bundle's "Fault No Controller": "VelFault", zeros, class number 4.
    const std::string cid = "56656C4661756C740000000000000004";

    void SetUp() override {
        // "Broken" reports a rate of 0, which gives the tests a capture that runs but has no
        // usable sample rate.
        layer->outputs = {FakeDeviceLayer::device("Speakers", 2, 44100),
                          FakeDeviceLayer::device("Broken", 2, 0)};
        states.audio = create_audio_state(layer);
        states.worker = *spawn_plugin_worker();
        set_chain_input(*states.audio, states.worker->input);
        states.gui = *spawn_gui_thread();
        connect_editor_thread(*states.worker, *states.gui);
        states.mixer = create_mixer_state(layer);
        attach_mixer(*states.audio, states.mixer);
    }
    void TearDown() override { stop_main_capture(*states.audio); }

    // A failed command is marked by "error: ", and a name the dispatcher does not know gives
    // "unknown", so the three outcomes stay distinct.
    std::string call(std::string_view name, std::string_view args) {
        auto parsed = json::parse(args);
        auto answer = dispatch_command(states, name, *parsed.value);
        return answer ? (answer->ok ? "" : "error: ") + answer->text : "unknown";
    }
    std::string load(uint32_t slot) {
        return call("chain_load_slot", R"({"args":{"slot":)" + std::to_string(slot) + R"(,"bundle_path":")" +
                                           fault + R"(","cid_hex":")" + cid + R"(","name":"Halver"}})");
    }
};

// Each step removes one reason for refusal: no capture, then a rate of 0, then a slot out of
// range.
TEST_F(ChainCommands, LoadTakesTheSampleRateOfTheRunningCapture) {
    EXPECT_EQ(load(0), "error: Capture läuft nicht — erst ein Audio-Device auswählen, dann Plugin laden");
    // An answer starting with "{" is a success, so the capture does run and the next refusal comes
    // from its rate alone.
    ASSERT_EQ(call("start_capture", R"({"deviceId":"out::Broken"})").rfind("{", 0), 0u);
    EXPECT_EQ(load(0), "error: Ungültige Sample-Rate");
    ASSERT_EQ(call("start_capture", R"({"deviceId":"out::Speakers"})").rfind("{", 0), 0u);
    // The upper end of "0..4" is not included: 3 is the last slot.
    EXPECT_EQ(load(4), "error: Slot-Index 4 außerhalb 0..4");
    const std::string status = load(2);
    // The load names no vendor, and the status shows that as null.
    EXPECT_NE(status.find(R"({"index":2,"plugin_loaded":true,"plugin_name":"Halver","plugin_vendor":null,)"),
              std::string::npos)
        << status;
    // The rate is not part of the load's input; 44100 is that of the "Speakers" capture.
    EXPECT_NE(status.find(R"("sample_rate":44100.0,)"), std::string::npos) << status;
}

}  // namespace
