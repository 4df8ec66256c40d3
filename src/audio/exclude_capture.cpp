#include "audio/exclude_capture.h"

#include <fmt/format.h>

#include "audio/app_loopback.h"
#include "audio/mixer.h"
#include "common/log.h"

namespace velmora {

std::optional<uint32_t> exclude_mode_pid(AudioState& state, std::string_view device_id) {
    std::optional<uint32_t> pid;
    {
        std::lock_guard lock(state.exclude_pid_mutex);
        pid = state.exclude_pid;
    }
    if (!pid || device_id.size() < 5 || !device_id.starts_with("out::")) return std::nullopt;
    return pid;
}

Result<AudioDevice> start_exclude_capture(AudioState& state, std::string_view device_id, uint32_t pid) {
    log::info(log::kAudio, "Haupt-Capture: Process-Loopback mit Exclude-PID {} (an der Geräteschicht vorbei)",
              pid);
    auto client = activate_process_loopback(pid, LoopbackMode::ExcludeTree);
    if (!client) return err(fmt::format("Exclude-Loopback-Activation: {}", client.error()));

    const CaptureTarget target = new_capture_target(state, kAppLoopbackChannels);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The thread starts before the old capture ends, so that a system that refuses the thread leaves
    // the old capture running; until the old one is gone both may deliver a block or two.
    auto thread =
        spawn_app_loopback_capture(std::move(*client), stop, [target](std::span<const float> samples) {
            on_capture_block(
                target, audio_dev::SampleView{audio_dev::SampleFormat::F32, samples.data(), samples.size()});
        });
    if (!thread) return err(fmt::format("Exclude-Loopback-Activation: {}", thread.error()));
    thread->detach();  // never joined: it ends by itself once its flag is raised

    std::unique_ptr<audio_dev::CaptureStream> previous;
    {
        std::lock_guard lock(state.stream_mutex);
        previous = std::move(state.stream);
    }
    previous.reset();
    end_exclude_capture(state);
    {
        std::lock_guard lock(state.live_slot_mutex);
        state.live_slot = target.live;
    }
    if (target.mixer) set_main_format(*target.mixer, kAppLoopbackRate, kAppLoopbackChannels);
    {
        std::lock_guard lock(state.exclude_stop_mutex);
        state.exclude_stop_flag = stop;
    }
    state.sample_rate = kAppLoopbackRate;
    state.channels = kAppLoopbackChannels;

    std::string_view name = device_id.substr(device_id.find("::") + 2);
    return AudioDevice{std::string(device_id),
                       fmt::format("{} [Loopback, minus 1 App]", name),
                       "output",
                       false,
                       kAppLoopbackChannels,
                       kAppLoopbackRate};
}

}  // namespace velmora
