/*
 * Starts, stops and reports the outgoing stream. A start turns the arguments into a StreamConfig,
 * spawns the streaming thread, then an encoder thread that writes into that stream's sender, and
 * last points the worker's output at the encoder. The two handles live in separate slots of
 * SharedStates, each under its own mutex; start_stream_command empties both before it fills them.
 * Stopping clears the live title target too, so it is set only while a stream is meant to run.
 */
#include "core/stream_commands.h"

#include <fmt/format.h>

#include <mutex>

#include "audio/audio_state.h"
#include "audio/encoder.h"
#include "common/log.h"
#include "core/result_records.h"
#include "streaming/metadata.h"
#include "streaming/now_playing_state.h"
#include "streaming/stream_loop.h"
#include "streaming/stream_text.h"
#include "vst3/chain/worker.h"

namespace velmora {

// A server URL ending in ":8000/" with the mount "live" gives ":8000/live": trailing slashes go,
// and exactly one is put before a mount that has none.
std::string listen_hint(std::string_view server_url, std::string_view mount, std::string_view service_host) {
    while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
    std::string slash_mount =
        !mount.empty() && mount.front() == '/' ? std::string(mount) : fmt::format("/{}", mount);
    // The emptiness test has to come first, because searching for an empty string succeeds in any
    // URL.
    if (!service_host.empty() && server_url.find(service_host) != std::string_view::npos) {
        std::string_view bare = slash_mount;
        while (!bare.empty() && bare.front() == '/') bare.remove_prefix(1);
        return fmt::format("https://{}/{}.mp3", service_host, bare);
    }
    return fmt::format("{}{}", server_url, slash_mount);
}

// Both stream_config_from (sample rate) and start_stream_command (codec) ask here, so rate and
// codec can't disagree.
bool streams_opus(std::string_view protocol) {
    std::string name = streaming::normalise_protocol(protocol);
    return name == "native" || name == "velmora-native";
}

// Station name and genre that were not given keep the defaults of StreamConfig.
streaming::StreamConfig stream_config_from(const StartStreamArgs& args, uint32_t capture_channels) {
    streaming::StreamConfig c;
    c.server_url = std::string(streaming::trim_white_space(args.server_url));
    c.mount = std::string(streaming::trim_white_space(args.mount));
    c.source_password = args.source_password;
    if (args.station_name) c.station_name = *args.station_name;
    if (args.genre) c.genre = *args.genre;
    c.api_key = args.api_key.value_or("");
    c.shoutcast_sid = args.shoutcast_sid;
    c.bitrate_kbps = args.bitrate;
    c.sample_rate = streams_opus(args.protocol) ? 48000 : 44100;
    c.reconnect_delay_secs = args.reconnect_delay_secs;
    // Capture channels are reduced to mono or stereo: 0 or 1 becomes 1, and 6 becomes 2.
    c.channels = capture_channels < 2 ? 1 : 2;
    return c;
}

namespace {

// With running false the connected flag is reported as false whatever the handle says, while
// bytes_sent and label still come from the handle.
StreamStatus status_of(const StreamHandle& h, bool running) {
    return StreamStatus{running, running && h.connected->load(), h.bytes_sent->load(), h.label};
}

// Takes the encoder out of its slot and stops it, after the worker has let go of its input.
void stop_encoder_in_slot(SharedStates& s) {
    std::lock_guard lock(s.encoder->mutex);
    if (auto handle = std::move(s.encoder->handle)) {
        set_output(*s.worker, Sender<AudioBlock>());
        drop_encoder_handle(std::move(handle));
    }
}

}  // namespace

void stop_running_stream(SharedStates& s) {
    // stop_capture is handed no now-playing state, and tools may build without a stream slot.
    if (!s.stream) return;
    // Held until the thread has ended, so a status query waits rather than seeing a half-stopped
    // stream.
    std::lock_guard lock(s.stream->mutex);
    if (!s.stream->handle) return;
    s.stream->handle.reset();  // raises the stop flag and waits for the streaming thread
    if (s.now_playing) streaming::set_stream_title_target(*s.now_playing, std::nullopt);
}

Result<json::Value> start_stream_command(CommandCall& call) {
    SharedStates& s = call.states;
    const auto& args = call.arg<StartStreamArgs>();
    // Checked before anything is stopped, so a start refused here leaves both slots as they were.
    if (!is_capture_running(*s.audio))
        return err("Capture läuft nicht — erst Capture starten, dann Streamen");
    stop_running_stream(s);
    stop_encoder_in_slot(s);

    const uint32_t capture_rate = s.audio->sample_rate.load();
    const uint32_t capture_channels = s.audio->channels.load();
    streaming::StreamConfig config = stream_config_from(args, capture_channels);
    // Read before config is moved away; the encoder and the answer need the same count.
    const uint16_t channels = config.channels;
    // After every connect, first and later ones, the streaming thread sends the last known title again:
    // a title sent before the mount is live is refused by the server.
    auto stream =
        streaming::spawn_stream(args.protocol, std::move(config), streaming::make_repush_hook(s.now_playing));
    if (!stream) return err(stream.error());

    // The encoder is told the rate of the captured blocks; the stream's own 48000 or 44100 stands
    // in the config.
    auto encoder = start_encoder_thread(capture_rate, channels, args.bitrate,
                                        streams_opus(args.protocol) ? EncoderCodec::Opus : EncoderCodec::Mp3,
                                        EncoderOutput::to_network((*stream)->sender));
    // The stream is not in its slot yet, so it has to be let go here; no later stop could reach
    // it.
    if (!encoder) {
        (*stream)->let_go();
        return err("Encoder-Start: " + encoder.error());
    }
    // Blocks reach the new encoder only from here on, when both threads exist.
    set_output(*s.worker, (*encoder)->input);

    streaming::set_stream_title_target(
        *s.now_playing, LiveTitleTarget{args.server_url, args.mount, args.source_password, args.protocol,
                                        args.shoutcast_sid});
    streaming::repush_last_track(*s.now_playing);

    // Built before the handles move into their slots, since the label is read from the stream.
    StartStreamResult result{(*stream)->label, args.bitrate, capture_rate, channels,
                             listen_hint(args.server_url, args.mount)};
    // Both slots were emptied above and commands run one at a time; a handle found there all the same is
    // let go without waiting for it.
    {
        std::lock_guard lock(s.encoder->mutex);
        if (auto old = std::exchange(s.encoder->handle, std::move(*encoder))) {
            old->stop->store(true);
            // A std::thread that is destroyed while joinable ends the program, hence the detach.
            if (old->thread.joinable()) old->thread.detach();
        }
    }
    {
        std::lock_guard lock(s.stream->mutex);
        if (auto old = std::exchange(s.stream->handle, std::move(*stream))) old->let_go();
    }
    return to_json(result);
}

Result<json::Value> stop_stream_command(CommandCall& call) {
    SharedStates& s = call.states;
    std::lock_guard lock(s.stream->mutex);
    auto handle = std::move(s.stream->handle);
    // Stopping without a stream is no error: the answer is a default status, and the encoder slot
    // is left alone.
    if (!handle) return to_json(StreamStatus{});
    // Taken before the reset, because the label and the byte count go away with the handle.
    StreamStatus answer = status_of(*handle, false);
    handle.reset();
    // This locks the encoder slot while the stream slot is locked. Code that needs both has to
    // take them in this order, or two threads could block each other.
    stop_encoder_in_slot(s);
    streaming::set_stream_title_target(*s.now_playing, std::nullopt);
    return to_json(answer);
}

Result<json::Value> stream_status_command(CommandCall& call) {
    StreamSlot& slot = *call.states.stream;
    std::lock_guard lock(slot.mutex);
    if (!slot.handle) return to_json(StreamStatus{});
    return to_json(status_of(*slot.handle, true));
}

// Works from its arguments alone and touches neither slot nor title target, so it doesn't need a
// stream started here.
Result<json::Value> update_metadata_command(CommandCall& call) {
    const auto& args = call.arg<UpdateMetadataArgs>();
    auto status = streaming::update_stream_title(args.server_url, args.mount, args.source_password, args.song,
                                                 args.protocol);
    if (!status) return err(status.error());
    log::info(log::kLib, "Metadata-Update OK ({}): '{}' → {}", args.protocol, args.song, *status);
    return to_json(MetadataUpdateResult{*status});
}

}  // namespace velmora
