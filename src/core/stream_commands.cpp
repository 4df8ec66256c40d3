#include "core/stream_commands.h"

#include <fmt/format.h>

#include <mutex>

#include "common/log.h"
#include "core/result_records.h"
#include "streaming/metadata.h"
#include "streaming/now_playing_state.h"
#include "streaming/stream_loop.h"
#include "streaming/stream_text.h"

namespace velmora {

std::string listen_hint(std::string_view server_url, std::string_view mount, std::string_view service_host) {
    while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
    std::string slash_mount =
        !mount.empty() && mount.front() == '/' ? std::string(mount) : fmt::format("/{}", mount);
    if (!service_host.empty() && server_url.find(service_host) != std::string_view::npos) {
        std::string_view bare = slash_mount;
        while (!bare.empty() && bare.front() == '/') bare.remove_prefix(1);
        return fmt::format("https://{}/{}.mp3", service_host, bare);
    }
    return fmt::format("{}{}", server_url, slash_mount);
}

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
    std::string protocol = streaming::normalise_protocol(args.protocol);
    c.sample_rate = protocol == "native" || protocol == "velmora-native" ? 48000 : 44100;
    c.reconnect_delay_secs = args.reconnect_delay_secs;
    c.channels = capture_channels < 2 ? 1 : 2;
    return c;
}

Result<json::Value> stream_status_command(CommandCall& call) {
    StreamSlot& slot = *call.states.stream;
    std::lock_guard lock(slot.mutex);
    if (!slot.handle) return to_json(StreamStatus{});
    const StreamHandle& h = *slot.handle;
    return to_json(StreamStatus{true, h.connected->load(), h.bytes_sent->load(), h.label});
}

Result<json::Value> update_metadata_command(CommandCall& call) {
    const auto& args = call.arg<UpdateMetadataArgs>();
    auto status = streaming::update_stream_title(args.server_url, args.mount, args.source_password, args.song,
                                                 args.protocol);
    if (!status) return err(status.error());
    log::info(log::kLib, "Metadata-Update OK ({}): '{}' → {}", args.protocol, args.song, *status);
    return to_json(MetadataUpdateResult{*status});
}

}  // namespace velmora
