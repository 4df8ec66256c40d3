#include "core/capture_commands.h"

#include <fmt/format.h>

#include <filesystem>

#include "audio/audio_state.h"
#include "audio/encoder.h"
#include "audio/recording_path.h"
#include "common/text.h"
#include "core/arg_records.h"
#include "core/profile_state.h"
#include "core/profiles.h"
#include "core/result_records.h"
#include "core/stream_stop.h"
#include "vst3/chain/gui_thread.h"
#include "vst3/chain/worker.h"

namespace velmora {

namespace {

// The encoders take mono or stereo: fewer than two capture channels give 1, more give 2.
uint16_t encoder_channels(uint32_t capture_channels) { return capture_channels < 2 ? 1 : 2; }

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// An encoder that ended by failing (its recording could not be written) no longer counts as running,
// though it stays in the slot until a command takes it out; the answer says why.
EncoderStatus status_of(const EncoderHandle* handle) {
    if (!handle) return EncoderStatus{};
    EncoderStatus s;
    s.error = handle->failure();
    s.running = !s.error;
    s.bytes_written = handle->bytes();
    if (handle->output_path) s.output_path = path_text(*handle->output_path);
    return s;
}

// Releases an encoder without stopping it: no stop flag, no join. With its last input sender gone its
// channel closes, and the thread encodes what is queued, completes its file and ends by itself.
void let_go(std::unique_ptr<EncoderHandle> handle) {
    handle->stop.reset();
    handle->input = Sender<AudioBlock>();
    if (handle->thread.joinable()) handle->thread.detach();
}

}  // namespace

Result<json::Value> start_capture_command(CommandCall& call) {
    auto device = start_main_capture(*call.states.audio, call.arg<std::string>());
    if (!device) return err(device.error());
    set_channels(*call.states.worker, device->channels);
    json::Object answer;
    answer.set("ok", true);
    answer.set("device", to_json(*device));
    return json::Value(std::move(answer));
}

Result<json::Value> stop_capture_command(CommandCall& call) {
    SharedStates& s = call.states;
    close_all_editors(*s.worker, *s.gui);
    stop_stream_for_capture(s);
    {
        std::lock_guard lock(s.encoder->mutex);
        if (auto handle = std::move(s.encoder->handle)) {
            set_output(*s.worker, Sender<AudioBlock>());
            drop_encoder_handle(std::move(handle));
        }
    }
    stop_main_capture(*s.audio);
    return json::Value();
}

Result<json::Value> get_levels_command(CommandCall& call) {
    AudioState& audio = *call.states.audio;
    Levels levels{audio.peak_l->load(), audio.peak_r->load(), is_capture_running(audio)};
    return to_json(levels);
}

Result<json::Value> start_encoder_command(CommandCall& call) {
    SharedStates& s = call.states;
    const uint32_t kbps = call.arg<StartEncoderArgs>().bitrate;
    if (!is_capture_running(*s.audio)) return err("Capture läuft nicht — erst Capture starten");
    const uint32_t rate = s.audio->sample_rate.load();
    const uint16_t channels = encoder_channels(s.audio->channels.load());

    std::filesystem::path folder;
    {
        std::lock_guard lock(s.profiles->mutex);
        folder = effective_recording_dir(s.profiles->store.settings);
    }
    // The encoder writes through the descriptor that created the file; a start that fails removes the
    // empty file again.
    auto created = create_recording_file(folder, "mp3");
    if (!created) return err(created.error());
    auto started = start_encoder_thread(rate, channels, kbps, EncoderCodec::Mp3,
                                        EncoderOutput::recording_file(std::move(*created)));
    if (!started) return err(started.error());
    std::unique_ptr<EncoderHandle> handle = std::move(*started);
    set_output(*s.worker, handle->input);
    std::string output_path = handle->output_path ? path_text(*handle->output_path) : std::string();

    std::unique_ptr<EncoderHandle> replaced;
    {
        std::lock_guard lock(s.encoder->mutex);
        replaced = std::move(s.encoder->handle);
        s.encoder->handle = std::move(handle);
    }
    if (replaced) let_go(std::move(replaced));

    json::Value answer = to_json(StartEncoderResult{output_path, rate, channels, kbps});
    return answer;
}

Result<json::Value> stop_encoder_command(CommandCall& call) {
    SharedStates& s = call.states;
    std::lock_guard lock(s.encoder->mutex);
    std::unique_ptr<EncoderHandle> handle = std::move(s.encoder->handle);
    if (!handle) return to_json(EncoderStatus{});
    EncoderStatus status = status_of(handle.get());
    status.running = false;
    set_output(*s.worker, Sender<AudioBlock>());
    // A recording that failed, before or in its last write, is answered with that failure and with the
    // length its file keeps, final only once the thread has ended.
    const std::shared_ptr<EncoderFault> fault = handle->fault;
    const std::shared_ptr<std::atomic<uint64_t>> counted = handle->bytes_written;
    drop_encoder_handle(std::move(handle));
    if (fault) status.error = fault->message();
    if (status.error && counted) status.bytes_written = counted->load();
    return to_json(status);
}

Result<json::Value> encoder_status_command(CommandCall& call) {
    std::lock_guard lock(call.states.encoder->mutex);
    return to_json(status_of(call.states.encoder->handle.get()));
}

}  // namespace velmora
