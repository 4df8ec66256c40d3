/*
 * Connects the now-playing functions of the streaming code to the command table and works out from
 * two Unix times whether the push bridge counts as active.
 */
#include "core/now_playing_commands.h"

#include "streaming/now_playing_state.h"
#include "streaming/vdj_push.h"

namespace velmora {

namespace {
constexpr uint64_t kActiveSecs = 10;
}

InputReader now_playing_config_input() {
    // Dereferences the value unchecked: the dispatcher hands readers a JSON null, not a null
    // pointer, for an absent key.
    return [](const json::Value* value) -> Result<std::any> {
        auto config = read_now_playing_config(*value);
        if (!config) return err(config.error());
        return std::any(std::move(*config));
    };
}

VdjPushStatus vdj_push_status(uint64_t last_push_unix, std::optional<uint64_t> now_unix) {
    // Zero means that no push has been recorded, so the status carries no age.
    if (last_push_unix == 0) return {false, std::nullopt};
    const uint64_t now = now_unix.value_or(0);
    // The comparison keeps the unsigned subtraction from wrapping. With a last push at 100, now
    // 110 gives age 10 and active, 111 gives 11 and inactive, and 95 gives 0 and active.
    const uint64_t age = now > last_push_unix ? now - last_push_unix : 0;
    return {age <= kActiveSecs, age};
}

Result<json::Value> get_now_playing_config_command(CommandCall& call) {
    return to_json(streaming::get_now_playing_config(*call.states.now_playing));
}

Result<json::Value> set_now_playing_config_command(CommandCall& call) {
    auto set = streaming::set_now_playing_config(*call.states.now_playing, call.arg<NowPlayingConfig>());
    if (!set) return err(set.error());
    return json::Value();
}

Result<json::Value> now_playing_status_command(CommandCall& call) {
    return to_json(streaming::now_playing_status(*call.states.now_playing));
}

Result<json::Value> vdj_plugin_status_command(CommandCall&) {
    return to_json(vdj_push_status(streaming::last_push_unix(), streaming::unix_now()));
}

}  // namespace velmora
