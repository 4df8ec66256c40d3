/*
 * Turns a running application into a mixer source. The main capture's rate is checked first, then
 * the loopback is opened, the source is filled in, its thread is started, and only then does the
 * source join the mixer's list. The capture thread and the list share ownership of the source, and
 * the stop flag stored in it is what ends the thread.
 */
#include "audio/app_source.h"

#include <fmt/format.h>

#include "audio/app_loopback.h"
#include "common/log.h"

namespace velmora {

Result<SourceInfo> add_app_source(MixerState& mixer, uint32_t pid, std::string_view name) {
    // A rate of 0 is taken as no main capture; any rate other than 48000, such as 44100, is
    // refused before a loopback is opened.
    const uint32_t main_rate = mixer.main_sample_rate.load();
    if (main_rate == 0) return err("Haupt-Capture läuft nicht — erst Audioquelle im Hauptfenster starten");
    if (main_rate != kAppLoopbackRate)
        return err(
            fmt::format("App-Loopback liefert immer 48 kHz — Haupt-Capture läuft aber auf {}Hz. Bitte "
                        "Haupt-Capture auf ein "
                        "48 kHz-Device wechseln.",
                        main_rate));

    auto client = activate_process_loopback(pid, LoopbackMode::IncludeTree);
    if (!client) return err(fmt::format("Process-Loopback-Activation fehlgeschlagen: {}", client.error()));

    const uint16_t main_channels = mixer.main_channels.load();
    auto source = new_mixer_source(main_rate, main_channels);
    // For pid 4242 the device_id is "app::4242", while the id carries a further unique part, so
    // two sources of the same process can be told apart.
    source->id = fmt::format("app::{}::{}", pid, unique_id_millis());
    source->name = std::string(name);
    source->device_id = fmt::format("app::{}", pid);
    source->kind = SourceKind::AppLoopback;
    source->sample_rate = kAppLoopbackRate;
    source->channels = kAppLoopbackChannels;
    // The same flag goes to the source and to the thread; raising it through the source ends the
    // capture.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(source->loopback_mutex);
        source->loopback_stop = stop;
    }
    SourceInfo info = source_info(*source);  // before the first block can move the meters

    // The thread owns a reference to the source: a block may still arrive after the removal.
    auto thread = spawn_app_loopback_capture(
        std::move(*client), stop, [source, main_channels](std::span<const float> b) {
            push_source_block(*source, b, kAppLoopbackChannels, main_channels);
        });
    if (!thread) return err(fmt::format("Process-Loopback-Activation fehlgeschlagen: {}", thread.error()));
    thread->detach();  // never joined: it ends by itself once its flag is raised

    {
        // Listed only once the thread runs, so a failed start leaves no dead source in the mixer.
        std::lock_guard lock(mixer.sources_mutex);
        mixer.sources.push_back(source);
    }
    log::info(kMixerLog, "App-Loopback-Source hinzugefügt: {} (pid={})", info.name, pid);
    return info;
}

}  // namespace velmora
