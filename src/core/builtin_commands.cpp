/*
 * Answers from compile-time constants: version wraps product name, version and build label in a
 * record, studio_version returns the bare version value, and ping logs and echoes its text.
 */
#include "core/builtin_commands.h"

#include "common/log.h"
#include "core/result_records.h"

namespace velmora {

Result<json::Value> ping_command(CommandCall& call) {
    const auto& text = call.arg<std::string>();
    log::info(log::kLib, "ping: {}", text);
    return to_json(PingResult{"Hallo vom Studio-Kern: " + text});
}

Result<json::Value> version_command(CommandCall&) {
    return to_json(AppInfo{kProductName, kVersion, kBuildModeLabel});
}

Result<json::Value> studio_version_command(CommandCall&) { return json::Value(kVersion); }

}  // namespace velmora
