// Presets and the automatic restore as the program runs them: the program's own start-up, a real capture
// from a private PulseAudio server playing a tone, the DPF gain in a slot, and the chain's output measured
// after every change. The restore after a fresh start runs in a velmora-invoke process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <thread>

#include "../test_plugins.h"
#include "common/json.h"
#include "common/text.h"
#include "core/dispatcher.h"
#include "core/startup.h"
#include "support/file_bytes.h"
#include "support/temp_home.h"
#include "support/tone_process.h"
#include "vst3/chain/chain_slots.h"
#include "vst3/chain/gui_thread.h"
#include "vst3/discovery/chain_preset.h"
#include "vst3/discovery/preset_files.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vst3::testing::bundle;
using vst3::testing::class_hex;
using vst3::testing::kGainPlain;

// Must equal the --amp value given to the tone tool in SetUp, since the expected levels are
// multiples of it.
constexpr double kToneAmp = 0.2;
const std::string kCapture = R"({"deviceId":"out::Velmora F32"})";

// On bad JSON the test is marked as failed but goes on with a default value, so a caller still has
// to check the type, as is done after chain_load_preset, whose "error: " answer is no JSON.
json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.value) << text;
    return v.value ? *v.value : json::Value();
}

std::string preset_arg(const std::string& name) {
    return json::write_compact(json::Object().set("args", json::Object().set("name", name)));
}

// The class id is read from the built bundle by class name instead of being written down, so it
// follows the test plug-in.
std::string load_slot_arg(uint32_t slot, const std::string& module, const std::string& name) {
    return json::write_compact(json::Object().set("args", json::Object()
                                                              .set("slot", slot)
                                                              .set("bundle_path", bundle(module))
                                                              .set("cid_hex", class_hex(bundle(module), name))
                                                              .set("name", name)
                                                              .set("vendor", "Velmora Tests")));
}

class ChainPresets : public ::testing::Test {
  protected:
    // Members are built from here downwards and destroyed upwards: the temporary home is in place
    // before build_shared_states runs, and it goes last, after the tone, the receiver and the
    // states.
    velmora::testing::TempHome home;
    SharedStates states = build_shared_states();
    Receiver<AudioBlock> output;
    std::unique_ptr<velmora::testing::ToneProcess> tone;

    void SetUp() override {
        tone = std::make_unique<velmora::testing::ToneProcess>(
            VELMORA_TONE_TOOL, std::vector<std::string>{"--sink", "velmora_f32", "--amp", "0.2"});
        auto [tx, rx] = make_channel<AudioBlock>(64);
        set_output(*states.worker, std::move(tx));
        output = std::move(rx);
        ASSERT_EQ(call("start_capture", kCapture).rfind("{\"ok\":true", 0), 0u);
    }
    void TearDown() override {
        call("stop_capture");
        for (uint32_t slot = 0; slot < kChainSlots; ++slot) unload_slot(*states.worker, slot);
    }

    // Runs a command; answers its JSON text or "error: " and the message.
    std::string call(std::string_view name, std::string_view payload = "{}") {
        // An error answered by the command is returned as text, so tests can compare it; only a
        // missing answer fails the test here. Callers use rfind("error", 0), which looks at
        // position 0 only: npos means the text does not begin with "error".
        auto answer = dispatch_command(states, name, parsed(std::string(payload)));
        EXPECT_TRUE(answer.has_value()) << name;
        if (!answer) return "";
        return answer->ok ? answer->text : "error: " + answer->text;
    }

    // The peak of the chain's output over a fifth of a second, after what was queued before.
    double level() {
        // Queued blocks are thrown away first, since they may date from before the change under
        // test. Then 9600 frames are gathered, counted as samples divided by channels, with 1 as
        // the least divisor. If no blocks come, the loop gives up after 10 s and the peak is 0.
        AudioBlock block;
        while (output.try_recv(block) == RecvStatus::Ok) {
        }
        double peak = 0;
        size_t frames = 0;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (frames < 9600 && std::chrono::steady_clock::now() < until) {
            if (output.recv_timeout(block, 100ms) != RecvStatus::Ok) continue;
            for (float v : block.samples) peak = std::max(peak, double(std::fabs(v)));
            frames += block.samples.size() / std::max<size_t>(block.channels, 1);
        }
        return peak;
    }
    // Waits until the output's level is near `wanted`; answers the last level measured.
    double level_near(double wanted) {
        // A change may reach the output only some blocks later, so the measurement is repeated
        // until it lies within 0.02. After 20 s no new one is started, and the caller's
        // EXPECT_NEAR shows the last value. The starting value of -1 cannot be a peak.
        double last = -1;
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            last = level();
            if (std::fabs(last - wanted) < 0.02) break;
        }
        return last;
    }

    // Moves slot 0's "Gain" parameter as its editor would, on the editor thread.
    void set_gain(double normalised) {
        auto holder = slot_plugin(*states.worker, 0);
        ASSERT_TRUE(holder);
        // The edit is sent to the editor thread, where the plug-in is touched only under the
        // holder's mutex and only if there is one. The promise is fulfilled either way, so an
        // empty holder does not use up the 10 s. Waiting for it means the edit is done before the
        // next level is measured.
        std::promise<void> done;
        auto sent = states.gui->sender.send(gui::Run{[&] {
            std::lock_guard lock((*holder)->mutex);
            if ((*holder)->plugin) {
                auto& instance = *(*holder)->plugin->handle();
                vst3::testing::edit_parameter(instance, vst3::testing::param_id_by_title(instance, "Gain"),
                                              normalised);
            }
            done.set_value();
        }});
        ASSERT_TRUE(sent);
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    }
};

TEST_F(ChainPresets, LoadingAPresetBringsTheSavedLevelBack) {
    ASSERT_EQ(
        call("chain_load_slot", load_slot_arg(0, kGainPlain, "Velmora Test Gain Plain")).rfind("error", 0),
        std::string::npos);
    EXPECT_NEAR(level_near(kToneAmp), kToneAmp, 0.02) << "gain 1 passes the tone";
    // Normalised 0.25 stands for gain 0.5 and 1.0 for gain 2, so the levels in this test go 0.2,
    // 0.1, 0.4 and back to 0.1.
    set_gain(0.25);  // gain 0.5
    EXPECT_NEAR(level_near(kToneAmp * 0.5), kToneAmp * 0.5, 0.02);

    const std::string name =
        "Leise/\xC3\x9C"
        "ber \xF0\x9F\x8E\x89";
    ASSERT_EQ(call("chain_save_preset", preset_arg(name)), "null");
    EXPECT_TRUE(fs::exists(home.config() / "chain-presets" /
                           "Leise_\xC3\x9C"
                           "ber _.json"));
    const json::Value listed = parsed(call("chain_list_presets"));
    ASSERT_EQ(listed.as_array().size(), 1u);
    EXPECT_EQ(listed.as_array()[0].get("name")->as_string(), name);
    EXPECT_EQ(listed.as_array()[0].get("loaded_slots")->as_uint(), 1u);

    // Moves the level away from the saved one; without this step the check after loading would
    // pass even if loading did nothing.
    set_gain(1.0);  // gain 2
    EXPECT_NEAR(level_near(kToneAmp * 2), kToneAmp * 2, 0.03);

    const json::Value status = parsed(call("chain_load_preset", preset_arg(name)));
    ASSERT_TRUE(status.is_object()) << json::write_compact(status);
    EXPECT_NEAR(level_near(kToneAmp * 0.5), kToneAmp * 0.5, 0.02) << "the saved level is back";

    // A damaged preset changes nothing.
    velmora::testing::write_all(home.config() / "chain-presets" / "Kaputt.json", "{\"name\":\"Kaputt\"}");
    // The file lacks created_at and is refused before the chain is changed, so the level stays at
    // 0.1.
    EXPECT_EQ(call("chain_load_preset", preset_arg("Kaputt")),
              "error: Preset 'Kaputt' defekt: missing field `created_at`");
    EXPECT_NEAR(level_near(kToneAmp * 0.5), kToneAmp * 0.5, 0.02);

    EXPECT_EQ(call("chain_delete_preset", preset_arg(name)), "null");
    EXPECT_EQ(call("chain_list_presets"), "[]");
}

// Runs velmora-invoke with one command per line in one process (a fresh program start).
std::string invoke_script(const fs::path& scratch, const std::string& script, std::string& log) {
    // Input, output and errors go through files in `scratch`, so the answers and the log stay
    // apart. The process inherits this one's environment and so works on the same temporary home.
    // Its exit status is not looked at; callers judge by the two texts.
    velmora::testing::write_all(scratch / "script", script);
    const std::string command = "VELMORA_LOG=info '" + std::string(VELMORA_INVOKE) + "' <'" +
                                (scratch / "script").string() + "' >'" + (scratch / "out").string() +
                                "' 2>'" + (scratch / "err").string() + "'";
    std::system(command.c_str());
    log = velmora::testing::read_all(scratch / "err");
    return velmora::testing::read_all(scratch / "out");
}

TEST_F(ChainPresets, AutoRestoreAfterAFreshStartBringsPluginsAndStatesBack) {
    ASSERT_EQ(
        call("chain_load_slot", load_slot_arg(0, kGainPlain, "Velmora Test Gain Plain")).rfind("error", 0),
        std::string::npos);
    // Slot 1 stays empty, so the restore has to put the plug-ins back by slot number and not
    // simply one after the other.
    ASSERT_EQ(call("chain_load_slot", load_slot_arg(2, vst3::testing::kFault, "Fault No Controller"))
                  .rfind("error", 0),
              std::string::npos);
    ASSERT_EQ(call("chain_set_slot_wet", R"({"args":{"slot":2,"wet":0.5}})").rfind("error", 0),
              std::string::npos);
    set_gain(0.25);
    // Slot 2 halves at wet 0.5: 0.75 of slot 0's output.
    EXPECT_NEAR(level_near(kToneAmp * 0.5 * 0.75), kToneAmp * 0.5 * 0.75, 0.02);
    ASSERT_EQ(call("chain_auto_save"), "null");
    const fs::path restore_file = home.config() / "chain-auto-restore.json";
    auto saved = vst3::parse_chain_preset(velmora::testing::read_all(restore_file));
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->slots.size(), 4u);
    const std::string saved_state = saved->slots[0].state_base64;
    ASSERT_FALSE(saved_state.empty());
    call("stop_capture");

    // A fresh program: capture first, then the restore; the restored chain saved again shows its states.
    std::string log;
    // Each command gives one line of output: lines[0] answers start_capture, lines[1] the restore,
    // lines[2] the status and lines[3] the save. Capture stands first because a restore with a
    // file present is refused without it.
    const std::string out = invoke_script(home.root(),
                                          "start_capture " + kCapture +
                                              "\nchain_auto_restore\nchain_status\n"
                                              "chain_save_preset " +
                                              preset_arg("nach Neustart") + "\n",
                                          log);
    const auto lines = split(out, '\n');
    ASSERT_GE(lines.size(), 4u) << out << log;
    EXPECT_EQ(std::string(lines[1]),
              R"({"ok":true,"value":["Velmora Test Gain Plain","Fault No Controller"]})");
    EXPECT_NE(log.find("Auto-Restore: 2 Plugin(s) wiederhergestellt"), std::string::npos) << log;
    const json::Value status = parsed(std::string(lines[2]));
    const auto& slots = status.get("value")->get("slots")->as_array();
    EXPECT_TRUE(slots[0].get("plugin_loaded")->as_bool());
    EXPECT_FALSE(slots[1].get("plugin_loaded")->as_bool());
    EXPECT_TRUE(slots[2].get("plugin_loaded")->as_bool());
    EXPECT_FLOAT_EQ(float(slots[2].get("wet")->as_double()), 0.5f);
    // Written by the other process and read here from the shared home. Equal Base64 text means the
    // plug-in took its state and gave the same one back.
    auto again = vst3::load_preset("nach Neustart");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->slots[0].state_base64, saved_state) << "the gain's state (its level) came back";
    EXPECT_EQ(again->slots[2].name, "Fault No Controller");

    // A plug-in that no longer exists: a warning, and the others still load in their slots.
    saved->slots[0].bundle_path = (home.root() / "Gone.vst3").string();
    saved->slots[0].name = "Gone";
    velmora::testing::write_all(restore_file, json::write_pretty(vst3::to_json(*saved)));
    ASSERT_EQ(call("start_capture", kCapture).rfind("{\"ok\":true", 0), 0u);
    ::testing::internal::CaptureStderr();
    const std::string names = call("chain_auto_restore");
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(names, R"(["Fault No Controller"])");
    // Messages count slots from 1, so the entry at index 0 is "Slot 1" here.
    EXPECT_NE(warnings.find("Auto-Restore Slot 1 (Gone): Load fehlgeschlagen: "), std::string::npos)
        << warnings;
    // 0.2 * 0.75 = 0.15 is expected: the gain of 0.5 that made it 0.075 earlier no longer takes
    // part.
    EXPECT_NEAR(level_near(kToneAmp * 0.75), kToneAmp * 0.75, 0.02) << "slot 0 empty, slot 2 at wet 0.5";
}

TEST_F(ChainPresets, FailingStatesAreWarningsAndOnlyFourEntriesLoad) {
    using vst3::testing::kFault;
    // Each of these two plug-ins fails on one side: the first when asked for its state, the second
    // when handed one. So the save warns about the first and the load about the second.
    ASSERT_EQ(call("chain_load_slot", load_slot_arg(0, kFault, "Fault Get State")).rfind("error", 0),
              std::string::npos);
    ASSERT_EQ(call("chain_load_slot", load_slot_arg(1, kFault, "Fault Set State")).rfind("error", 0),
              std::string::npos);
    ASSERT_EQ(
        call("chain_load_slot", load_slot_arg(3, kGainPlain, "Velmora Test Gain Plain")).rfind("error", 0),
        std::string::npos);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(call("chain_save_preset", preset_arg("Zust\xC3\xA4nde")), "null");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Slot 1: get_state fehlgeschlagen: "), std::string::npos) << log;

    const fs::path file = home.config() / "chain-presets" / "Zust\xC3\xA4nde.json";
    auto saved = vst3::parse_chain_preset(velmora::testing::read_all(file));
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->slots.size(), 4u);
    EXPECT_EQ(saved->slots[0].name, "Fault Get State");
    EXPECT_EQ(saved->slots[0].state_base64, "") << "saved without its state";
    EXPECT_FALSE(saved->slots[1].state_base64.empty());
    EXPECT_EQ(saved->slots[2], vst3::ChainSlotPreset{}) << "an empty slot";
    EXPECT_FALSE(saved->slots[3].state_base64.empty());

    // Six entries, the fourth with a state that is no Base64: four are loaded, the bad state silently
    // left out.
    saved->slots[3].state_base64 = "!!!";
    // Both extra entries copy the one that refuses its state, so loading them would leave a
    // warning; the check for "Slot 5" below relies on that.
    saved->slots.push_back(saved->slots[1]);
    saved->slots.push_back(saved->slots[1]);
    velmora::testing::write_all(file, json::write_pretty(vst3::to_json(*saved)));
    // The slots are emptied first, so the plug-ins found afterwards can only come from the preset.
    for (uint32_t slot = 0; slot < kChainSlots; ++slot)
        call("chain_unload_slot", R"({"args":{"slot":)" + std::to_string(slot) + "}}");
    ::testing::internal::CaptureStderr();
    const json::Value status = parsed(call("chain_load_preset", preset_arg("Zust\xC3\xA4nde")));
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Slot 2 (Fault Set State): set_state fehlgeschlagen: "), std::string::npos) << log;
    EXPECT_EQ(log.find("Slot 4"), std::string::npos)
        << "a state that is no Base64 is left out without a word";
    EXPECT_EQ(log.find("Slot 5"), std::string::npos) << log;
    ASSERT_TRUE(status.get("slots")) << json::write_compact(status);
    const auto& slots = status.get("slots")->as_array();
    ASSERT_EQ(slots.size(), 4u);
    EXPECT_TRUE(slots[0].get("plugin_loaded")->as_bool());
    EXPECT_TRUE(slots[1].get("plugin_loaded")->as_bool()) << "kept although its state was refused";
    EXPECT_FALSE(slots[2].get("plugin_loaded")->as_bool());
    EXPECT_TRUE(slots[3].get("plugin_loaded")->as_bool());
    // Slots 0 and 1 each halve the tone, 0.2 * 0.5 * 0.5 = 0.05. Slot 3 stays at its starting gain
    // of 1 because its state was left out.
    EXPECT_NEAR(level_near(kToneAmp * 0.25), kToneAmp * 0.25, 0.02) << "two halving slots, the gain at 1";
}

TEST_F(ChainPresets, WithoutCaptureOrFile) {
    call("stop_capture");
    // The restore looks for its file before it asks for capture: the same call gives an empty list
    // here and the capture error once the save below has made the file.
    EXPECT_EQ(call("chain_auto_restore"), "[]") << "no file: an empty list even without capture";
    ASSERT_EQ(call("chain_auto_save"), "null");
    EXPECT_EQ(call("chain_auto_restore"),
              "error: Capture läuft nicht — Auto-Restore braucht aktives Audio-Device");
    // Here capture is checked before the file: no preset "x" was saved, yet the message speaks of
    // capture.
    EXPECT_EQ(call("chain_load_preset", preset_arg("x")),
              "error: Capture läuft nicht — erst Audio-Device wählen");
    EXPECT_EQ(call("chain_save_preset", preset_arg("  ")), "error: Preset-Name darf nicht leer sein");
}

}  // namespace
}  // namespace velmora
