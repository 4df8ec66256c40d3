/*
 * Handlers that pass parsed command arguments to the audio functions and turn the outcome into
 * JSON or an error. The mixer state is dereferenced unchecked, so the dispatcher must have refused
 * the command when that state is not registered.
 */
#include "core/source_commands.h"

#include "audio/audio_device.h"
#include "audio/mixer.h"
#include "core/arg_records.h"

namespace velmora {

namespace {

// Success carries no data and is answered as JSON null; a failure keeps its message.
Result<json::Value> null_or_error(const Status& status) {
    if (!status) return err(status.error());
    return json::Value();
}

}  // namespace

// Ignores the call, so it works without a registered mixer.
Result<json::Value> list_audio_devices_command(CommandCall&) {
    json::Array list;
    for (auto& d : list_audio_devices(*audio_dev::default_device_layer())) list.push_back(to_json(d));
    return json::Value(std::move(list));
}

Result<json::Value> list_audio_sources_command(CommandCall& call) {
    json::Array list;
    for (auto& s : list_sources(*call.states.mixer)) list.push_back(to_json(s));
    return json::Value(std::move(list));
}

// Answers the record of the added source, in the same form as an entry of the source list.
Result<json::Value> add_audio_source_command(CommandCall& call) {
    auto info = add_device_source(*call.states.mixer, call.arg<AddSourceArgs>().device_id);
    if (!info) return err(info.error());
    return to_json(*info);
}

Result<json::Value> remove_audio_source_command(CommandCall& call) {
    return null_or_error(remove_source(*call.states.mixer, call.arg<SourceIdArgs>().id));
}

Result<json::Value> set_source_gain_command(CommandCall& call) {
    const auto& a = call.arg<SourceGainArgs>();
    return null_or_error(set_source_gain(*call.states.mixer, a.id, a.gain));
}

// Shares its argument record with the solo command; only the function called decides which flag is
// set.
Result<json::Value> set_source_muted_command(CommandCall& call) {
    const auto& a = call.arg<SourceBoolArgs>();
    return null_or_error(set_source_muted(*call.states.mixer, a.id, a.value));
}

Result<json::Value> set_source_solo_command(CommandCall& call) {
    const auto& a = call.arg<SourceBoolArgs>();
    return null_or_error(set_source_solo(*call.states.mixer, a.id, a.value));
}

}  // namespace velmora
