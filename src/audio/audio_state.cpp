/*
 * Runs the main capture and carries its blocks to the effect chain. Starting looks the device up,
 * opens and plays a stream, and only then swaps it into the shared state; the device layer's
 * thread then calls on_capture_block for every block. The callback works on a CaptureTarget, a set
 * of shared references taken before the start, so it does not touch AudioState or its locks. A
 * capture that leaves an application out runs separately and is ended through its stop flag.
 */
#include "audio/audio_state.h"

#include <fmt/format.h>

#include "audio/capture_samples.h"
#include "audio/device_id.h"
#include "audio/exclude_capture.h"
#include "audio/mixer.h"
#include "common/log.h"

namespace velmora {

using audio_dev::Direction;
using audio_dev::SampleFormat;

namespace {
// Every block is a wake-up of the capture thread, and with a sound-server client each wake-up costs
// more than the block's own work (tens of microseconds on a virtual machine): 40 ms blocks cost a
// quarter of 10 ms ones. Blocks stay shorter than the 50 ms between two level readings of the page,
// so every reading still comes from a new block.
constexpr std::chrono::milliseconds kMainCaptureBlock{40};
}  // namespace

std::shared_ptr<AudioState> create_audio_state(std::shared_ptr<audio_dev::DeviceLayer> layer) {
    auto state = std::make_shared<AudioState>();
    state->layer = layer ? std::move(layer) : audio_dev::default_device_layer();
    return state;
}

void attach_mixer(AudioState& state, std::shared_ptr<MixerState> mixer) {
    std::lock_guard lock(state.mixer_mutex);
    state.mixer = std::move(mixer);
}

// The stored sender serves captures started later, the live slot the one already running. The
// sender is copied in the first step because the second one moves it.
void set_chain_input(AudioState& state, Sender<AudioBlock> sender) {
    {
        std::lock_guard lock(state.chain_input_mutex);
        state.chain_input = sender;
    }
    std::lock_guard lock(state.live_slot_mutex);
    if (state.live_slot) {
        std::lock_guard slot_lock(state.live_slot->mutex);
        state.live_slot->sender = std::move(sender);
    }
}

// Either kind of capture counts: a stop flag that is present stands for the excluding one, a
// stream for the ordinary one.
bool is_capture_running(AudioState& state) {
    {
        std::lock_guard lock(state.exclude_stop_mutex);
        if (state.exclude_stop_flag) return true;
    }
    std::lock_guard lock(state.stream_mutex);
    return state.stream != nullptr;
}

void on_capture_block(const CaptureTarget& target, const audio_dev::SampleView& view) {
    std::vector<float> block = to_float_block(view);
    if (!block.empty()) {
        // Peaks are taken before the mixing, so they show the main source alone. An empty block
        // leaves the previous values standing.
        Peaks p = block_peaks(block, target.channels);
        target.peak_l->store(p.left);
        target.peak_r->store(p.right);
    }
    auto pass_on = [&target](std::vector<float>&& mixed) {
        // The audio thread must not wait here: if set_chain_input holds the slot at this moment,
        // or no sender is set, the block is lost and the next one tries again.
        std::unique_lock lock(target.live->mutex, std::try_to_lock);
        if (!lock.owns_lock() || !target.live->sender) return;  // dropped
        target.live->sender.try_send(AudioBlock{std::move(mixed), target.channels});
    };
    if (target.mixer)
        mix_and_pass_on(*target.mixer, std::move(block), pass_on);
    else
        pass_on(std::move(block));
}

// Each lock is held just long enough to copy one reference, and no two are held together. The slot
// is fresh for every capture, so an older capture that is still running keeps its own.
CaptureTarget new_capture_target(AudioState& state, uint16_t channels) {
    auto live = std::make_shared<LiveSlot>();
    {
        std::lock_guard lock(state.chain_input_mutex);
        live->sender = state.chain_input;
    }
    std::shared_ptr<MixerState> mixer;
    {
        std::lock_guard lock(state.mixer_mutex);
        mixer = state.mixer;
    }
    return CaptureTarget{state.peak_l, state.peak_r, std::move(live), std::move(mixer), channels};
}

void on_capture_error(const std::string& error) { log::error(log::kAudio, "Stream-Fehler: {}", error); }

namespace {

bool is_capturable(SampleFormat f) {
    return f == SampleFormat::F32 || f == SampleFormat::I16 || f == SampleFormat::U16;
}

}  // namespace

// Moving the flag out under the lock leaves the field empty, so a second call finds nothing and
// answers false. The thread is not waited for and may still be finishing when this returns.
bool end_exclude_capture(AudioState& state) {
    std::shared_ptr<std::atomic<bool>> flag;
    {
        std::lock_guard lock(state.exclude_stop_mutex);
        flag = std::move(state.exclude_stop_flag);
    }
    if (flag) flag->store(true);
    return flag != nullptr;
}

Result<AudioDevice> start_main_capture(AudioState& state, std::string_view id) {
    // An excluded application sends the start down its own path; everything below deals with an
    // ordinary device stream.
    if (auto pid = exclude_mode_pid(state, id)) return start_exclude_capture(state, id, *pid);
    auto parts = split_device_id(id);
    if (!parts) return err(fmt::format("Ungültige Device-ID: {}", id));
    auto dir = direction_of(parts->kind);
    if (!dir) return err(fmt::format("Unbekannter Device-Typ: {}", parts->kind));
    const bool input = *dir == Direction::Input;
    const std::string& name = parts->name;

    DeviceLookup found = find_device(*state.layer, *dir, name);
    if (found.outcome == DeviceLookup::Outcome::EnumerationFailed)
        return err(
            fmt::format("Kann {}-Devices nicht enumerieren: {}", input ? "Input" : "Output", found.error));
    if (found.outcome == DeviceLookup::Outcome::NotFound)
        return err(fmt::format("{}-Device '{}' nicht gefunden", input ? "Input" : "Output", name));
    // A device can be found and still have no configuration; its own error text is then passed on.
    if (!found.device.config)
        return err(fmt::format("Kein Default-{}-Config für '{}': {}", input ? "Input" : "Output", name,
                               found.device.config_error));
    const audio_dev::DeviceConfig config = *found.device.config;

    log::info(log::kAudio, "Öffne Capture-Stream: device='{}' loopback={} channels={} rate={} format={}",
              name, input ? "false" : "true", config.channels, config.sample_rate,
              audio_dev::sample_format_name(config.format));

    if (!is_capturable(config.format))
        return err(
            fmt::format("Sample-Format {} nicht unterstützt", audio_dev::sample_format_name(config.format)));

    // The target is complete before the stream exists, because blocks can arrive as soon as it
    // plays. The callback holds a copy, which keeps the peaks, slot and mixer alive for as long as
    // the stream has it.
    const CaptureTarget target = new_capture_target(state, config.channels);
    auto built = state.layer->build_capture_stream(
        found.device, config, kMainCaptureBlock,
        [target](const audio_dev::SampleView& v) { on_capture_block(target, v); }, on_capture_error);
    if (!built) return err(fmt::format("Stream-Build fehlgeschlagen: {}", built.error()));
    std::unique_ptr<audio_dev::CaptureStream> stream = std::move(*built);
    // The old stream is still running at this point, so a failure only has to discard the new one.
    if (Status started = stream->play(); !started) {
        stream.reset();
        return err(fmt::format("Stream-Start fehlgeschlagen: {}", started.error()));
    }

    // The new capture runs: only now does the state start describing it, so a failed start above
    // leaves the previous capture, its rate and channels and the mixer's main format as they were.
    {
        std::lock_guard lock(state.live_slot_mutex);
        state.live_slot = target.live;
    }
    // The mixer must learn the new format, since add_app_source checks the main rate there and
    // refuses anything but 48000 Hz.
    if (target.mixer) set_main_format(*target.mixer, config.sample_rate, config.channels);
    state.sample_rate = config.sample_rate;
    state.channels = config.channels;
    // The old stream is moved out under the lock and destroyed after it, so stream_mutex is not
    // held while a capture is being torn down.
    std::unique_ptr<audio_dev::CaptureStream> previous;
    {
        std::lock_guard lock(state.stream_mutex);
        previous = std::move(state.stream);
        state.stream = std::move(stream);
    }
    previous.reset();  // ends the capture that ran before
    // Also ends an excluding capture that ran until now, so that the new stream is the only main
    // capture left.
    end_exclude_capture(state);

    return AudioDevice{std::string(id), name, parts->kind, false, config.channels, config.sample_rate};
}

void stop_main_capture(AudioState& state) {
    std::unique_ptr<audio_dev::CaptureStream> stream;
    {
        std::lock_guard lock(state.stream_mutex);
        stream = std::move(state.stream);
    }
    // The stream is taken out of the state first, so a second call finds none and skips this part.
    if (stream) {
        (void)stream->pause();
        stream.reset();
        log::info(log::kAudio, "Capture gestoppt ({})", state.layer->name());
    }
    if (end_exclude_capture(state)) log::info(log::kAudio, "Capture gestoppt (Exclude-Thread)");
    {
        // Detaches the chain input from the ended capture; later changes are just stored for the
        // next one.
        std::lock_guard lock(state.live_slot_mutex);
        state.live_slot.reset();
    }
    // No further block will bring the meters down, so the last peaks are cleared by hand.
    state.peak_l->store(0.0f);
    state.peak_r->store(0.0f);
}

}  // namespace velmora
