// The now-playing commands: the stored configuration, its change, the watcher's status and whether
// the DJ software's push bridge is active.
#pragma once

#include <cstdint>
#include <optional>

#include "core/command_table.h"
#include "core/result_records.h"

namespace velmora {

// Reader of the `config` argument: the now-playing configuration record.
InputReader now_playing_config_input();

// Active while the last push is at most 10 s old; the age is 0 when the clock stands before the push
// (or before 1970).
VdjPushStatus vdj_push_status(uint64_t last_push_unix, std::optional<uint64_t> now_unix);

Result<json::Value> get_now_playing_config_command(CommandCall& call);
Result<json::Value> set_now_playing_config_command(CommandCall& call);
Result<json::Value> now_playing_status_command(CommandCall& call);
Result<json::Value> vdj_plugin_status_command(CommandCall& call);

}  // namespace velmora
