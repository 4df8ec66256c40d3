// The stream commands: start_stream, stop_stream, stream_status, and update_metadata.
#pragma once

#include <string>
#include <string_view>

#include "core/arg_records.h"
#include "core/command_table.h"
#include "streaming/stream_config.h"

namespace velmora {

Result<json::Value> start_stream_command(CommandCall& call);
Result<json::Value> stop_stream_command(CommandCall& call);
Result<json::Value> stream_status_command(CommandCall& call);
Result<json::Value> update_metadata_command(CommandCall& call);

// Takes a running stream out of StreamSlot, stops it (waiting for its thread) and clears the live title
// target while the slot is still locked. Harmless without a stream.
void stop_running_stream(SharedStates& states);

// The host of a hosted streaming service whose streams are listened to at a public address of its
// own. This build knows no such service: empty, so no URL matches.
inline constexpr std::string_view kStreamServiceHost = "";

// Where listeners can hear the stream, from the server URL and mount as the user gave them.
std::string listen_hint(std::string_view server_url, std::string_view mount,
                        std::string_view service_host = kStreamServiceHost);

// The native protocol carries Opus at 48000 Hz; every other name MP3 at 44100 Hz.
bool streams_opus(std::string_view protocol);

// The stream's settings from the command's argument and the capture's channel count.
streaming::StreamConfig stream_config_from(const StartStreamArgs& args, uint32_t capture_channels);

}  // namespace velmora
