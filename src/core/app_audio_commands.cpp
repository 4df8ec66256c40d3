/*
 * Connects commands about applications' audio to the functions that do the work: a handler takes
 * its typed arguments and the shared states from the CommandCall, calls them and turns the outcome
 * into JSON. Setting or clearing the excluded application also passes along a callback that closes
 * the plug-in editors.
 */
#include "core/app_audio_commands.h"

#include "audio/app_source.h"
#include "audio/audio_sessions.h"
#include "core/arg_records.h"
#include "core/main_capture_exclude.h"
#include "vst3/chain/gui_thread.h"

namespace velmora {

namespace {

// The returned function holds a reference to the call, so it must not be run after the command has
// ended.
std::function<void()> editor_closer(CommandCall& call) {
    return [&call] { close_all_editors(*call.states.worker, *call.states.gui); };
}

}  // namespace

Result<json::Value> list_audio_apps_command(CommandCall&) {
    json::Array apps;
    for (const AudioSession& s : list_audio_sessions()) apps.push_back(audio_session_json(s));
    return json::Value(std::move(apps));
}

Result<json::Value> add_app_loopback_source_command(CommandCall& call) {
    const auto& args = call.arg<AddAppLoopbackArgs>();
    auto info = add_app_source(*call.states.mixer, args.pid, args.name);
    // The mixer's message goes back to the caller unchanged as the command's error.
    if (!info) return err(info.error());
    return to_json(*info);
}

Result<json::Value> get_main_capture_exclude_command(CommandCall& call) {
    return to_json(read_main_capture_exclude(*call.states.audio));
}

Result<json::Value> set_main_capture_exclude_command(CommandCall& call) {
    const auto& args = call.arg<SetMainExcludeArgs>();
    set_main_capture_exclude(*call.states.audio, args.pid, args.name, editor_closer(call));
    return json::Value();
}

Result<json::Value> clear_main_capture_exclude_command(CommandCall& call) {
    clear_main_capture_exclude(*call.states.audio, editor_closer(call));
    return json::Value();
}

}  // namespace velmora
