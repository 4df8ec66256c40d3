#include "core/startup.h"

#include <cstdio>
#include <cstdlib>

#include "audio/audio_state.h"
#include "audio/encoder.h"
#include "audio/mixer.h"
#include "common/log.h"
#include "core/profile_state.h"
#include "platform/net/socket.h"
#include "streaming/now_playing_state.h"
#include "streaming/stream_loop.h"
#include "streaming/vdj_push.h"
#include "vst3/chain/gui_thread.h"
#include "vst3/chain/worker.h"
#include "vst3/discovery/vst3_settings.h"

namespace velmora {

namespace {

// The stored last-used name as the start-up line shows it: None, or Some("name").
std::string optional_name(const std::optional<std::string>& name) {
    return name ? fmt::format("Some(\"{}\")", *name) : "None";
}

}  // namespace

SharedStates build_shared_states() {
    SharedStates states;
    states.encoder = std::make_shared<EncoderSlot>();  // no encoder runs at start
    states.profiles = ProfileState::load();
    log::info(log::kLib, "Profile geladen: {} Einträge (last_used: {})",
              states.profiles->store.profiles.size(), optional_name(states.profiles->store.last_used));
    states.vst3 = std::make_shared<Vst3State>();
    states.vst3->settings = vst3::load_vst3_settings();
    log::info(log::kLib, "VST3-Cache geladen: {} Plugins, {} Custom-Pfade",
              states.vst3->settings.cached_plugins.size(), states.vst3->settings.custom_scan_paths.size());

    // Capture, chain worker and mixer: every captured block flows to the worker from the start.
    states.audio = create_audio_state();
    auto worker = spawn_plugin_worker();
    if (!worker) {
        // A start-up that cannot run its worker is fatal, like every failed thread start of the start-up.
        std::fprintf(stderr, "%s\n", worker.error().c_str());
        std::exit(101);
    }
    states.worker = *worker;
    set_chain_input(*states.audio, states.worker->input);
    auto gui = spawn_gui_thread();
    if (!gui) {
        std::fprintf(stderr, "%s\n", gui.error().c_str());
        std::exit(101);
    }
    states.gui = *gui;
    // Plug-ins leaving a slot are destroyed on the editor thread, where their editors live.
    connect_editor_thread(*states.worker, *states.gui);
    states.mixer = create_mixer_state();
    attach_mixer(*states.audio, states.mixer);
    // A server that goes away must never end the program through SIGPIPE.
    net::ignore_sigpipe();
    states.stream = std::make_shared<StreamSlot>();
    // Now playing: the stored configuration, the title callback, then the watcher of a stored mode, so
    // the watcher's first title already finds the callback. A watcher that cannot start is no reason
    // to stop the program; the mode can be set again from the page.
    states.now_playing = streaming::load_now_playing_config();
    streaming::set_push_callback(*states.now_playing,
                                 streaming::make_title_callback(states.now_playing->title_target));
    if (!std::holds_alternative<DisabledMode>(streaming::get_now_playing_config(*states.now_playing).mode))
        (void)streaming::start_now_playing_watcher(*states.now_playing);
    return states;
}

void start_push_listener(const SharedStates& states) {
    if (auto started = streaming::start_vdj_push_listener(states.now_playing); !started) {
        std::fprintf(stderr, "VDJ-Push-Listener: Thread konnte nicht gestartet werden: %s\n",
                     started.error().c_str());
        std::exit(101);
    }
}

}  // namespace velmora
