/*
 * Builds the fixed table that ties each command name to its input reader, the shared states it
 * asks for and the function that runs it. The reader turns the call's JSON into a typed value,
 * which the body fetches with call.arg<T>(); the two meet through std::any, so the compiler does
 * not check that they agree. States are listed as StateParam constants, each pairing a StateId
 * with a parameter name. The rows are built on the first command_table() call and stay constant
 * afterwards.
 */
#include "core/command_table.h"

#include <fmt/format.h>

#include "core/app_audio_commands.h"
#include "core/arg_records.h"
#include "core/builtin_commands.h"
#include "core/capture_commands.h"
#include "core/chain_commands.h"
#include "core/plugin_cache_command_rows.h"
#include "core/preset_command_rows.h"
#include "core/now_playing_commands.h"
#include "core/stream_commands.h"
#include "core/profile_commands.h"
#include "core/source_commands.h"
#include "core/update_commands.h"

namespace velmora {

// Has the signature of a command body, so a row can name it directly. It touches neither the
// arguments nor the states and always returns an error; the text takes the command's name from the
// call, so one function can serve several rows.
Result<json::Value> not_available(CommandCall& call) {
    return err(fmt::format("Befehl '{}' ist in dieser Version noch nicht verfügbar", call.name));
}

namespace {

// Shared states with the parameter names the refusal texts quote.
constexpr StateParam Audio{StateId::Audio, "state"};
// The same state as Audio under another parameter name. The chain rows that need the capture's
// state use this one: chain_load_slot, chain_load_preset and chain_auto_restore. Exchanging the
// two constants would leave the StateId as it is and change only the quoted name.
constexpr StateParam AudioNamed{StateId::Audio, "audioState"};
// Listed by the recording and stream start and stop rows, by encoder_status, and by stop_capture,
// which also ends a running recording.
constexpr StateParam Enc{StateId::Encoder, "enc"};
// stop_capture lists this too, because stopping the capture takes the stream down with it.
constexpr StateParam Stream{StateId::Stream, "stream"};
// Covers the app settings as well as the stream profiles: both live in the one profile store, so
// the settings rows list this state too.
constexpr StateParam Profile{StateId::Profile, "state"};
// Used by start_encoder, which reads the recording folder from the settings in the profile store.
// Its row also lists Audio, already quoted as "state", so this name keeps the two apart in a
// refusal.
constexpr StateParam ProfileNamed{StateId::Profile, "profileState"};
// Shares the quoted name "state" with Audio and Profile; the StateId tells them apart, and no row
// lists two of the three.
constexpr StateParam Vst3{StateId::Vst3, "state"};
// Rows outside the chain commands list it as well: starting a capture sets the worker's channel
// count, and starting or stopping the encoder switches the worker's output.
constexpr StateParam Worker{StateId::Worker, "worker"};
// In this table it appears only together with Worker, since the editor calls take both.
// stop_capture needs it to close the open editors first.
constexpr StateParam Gui{StateId::Gui, "gui"};
// Belongs to the rows that list, add, remove and adjust audio sources; the main capture rows use
// Audio instead.
constexpr StateParam Mixer{StateId::Mixer, "mixer"};
// Besides the now-playing rows, start_stream and stop_stream list it.
constexpr StateParam Np{StateId::NowPlaying, "np"};

using namespace input;

// Each row must agree with its body in two ways. The input must yield the type the body asks for:
// record<SlotWetArgs> goes with call.arg<SlotWetArgs>(). The states must include the ones the body
// uses, because bodies such as chain_status_command dereference them without a test. For example,
// chain_set_slot_wet with {"args": {"slot": 2, "wet": 0.5}} has the object under "args" read into
// SlotWetArgs, and its body then calls set_slot_wet with 2 and 0.5. The key belongs to the
// command's interface, so renaming one breaks its callers.
std::vector<CommandRow> build_table() {
    // clang-format off
    return {
        // name                        input                                        shared states                           body
        {"ping",                       string("text"),                              {},                                     ping_command},
        {"version",                    none(),                                      {},                                     version_command},
        {"studio_version",             none(),                                      {},                                     studio_version_command},
        {"start_capture",              string("deviceId"),                          {Audio, Worker},                        start_capture_command},
        {"stop_capture",               none(),                                      {Audio, Enc, Stream, Worker, Gui},      stop_capture_command},
        {"get_levels",                 none(),                                      {Audio},                                get_levels_command},
        {"start_encoder",              record<StartEncoderArgs>("args"),            {Audio, Enc, Worker, ProfileNamed},     start_encoder_command},
        {"stop_encoder",               none(),                                      {Audio, Enc, Worker},                   stop_encoder_command},
        {"encoder_status",             none(),                                      {Enc},                                  encoder_status_command},
        {"start_stream",               record<StartStreamArgs>("args"),             {Audio, Enc, Stream, Worker, Np},       start_stream_command},
        {"stop_stream",                none(),                                      {Audio, Enc, Stream, Worker, Np},       stop_stream_command},
        {"stream_status",              none(),                                      {Stream},                               stream_status_command},
        {"list_profiles",              none(),                                      {Profile},                              list_profiles_command},
        {"save_profile",               custom("profile", stream_profile_input()),   {Profile},                              save_profile_command},
        {"delete_profile",             string("name"),                              {Profile},                              delete_profile_command},
        {"set_last_used_profile",      optional_string("name"),                     {Profile},                              set_last_used_profile_command},
        {"update_metadata",            record<UpdateMetadataArgs>("args"),          {},                                     update_metadata_command},
        {"list_vst3_plugins",          none(),                                      {Vst3},                                 list_vst3_plugins_command},
        {"rescan_vst3_plugins",        none(),                                      {Vst3},                                 rescan_vst3_plugins_command},
        {"get_vst3_settings",          none(),                                      {Vst3},                                 get_vst3_settings_command},
        {"set_vst3_settings",          record<UpdateVst3SettingsArgs>("args"),      {Vst3},                                 set_vst3_settings_command},
        {"chain_load_slot",            record<LoadSlotArgs>("args"),                {AudioNamed, Worker, Gui},              chain_load_slot_command},
        {"chain_unload_slot",          record<SlotIndexArgs>("args"),               {Worker},                               chain_unload_slot_command},
        {"chain_set_slot_bypass",      record<SlotBypassArgs>("args"),              {Worker},                               chain_set_slot_bypass_command},
        {"chain_set_slot_wet",         record<SlotWetArgs>("args"),                 {Worker},                               chain_set_slot_wet_command},
        {"chain_status",               none(),                                      {Worker},                               chain_status_command},
        {"chain_open_slot_gui",        record<SlotIndexArgs>("args"),               {Worker, Gui},                          chain_open_slot_gui_command},
        {"chain_close_slot_gui",       record<SlotIndexArgs>("args"),               {Worker, Gui},                          chain_close_slot_gui_command},
        {"chain_save_preset",          record<PresetNameArgs>("args"),              {Worker, Gui},                          chain_save_preset_command},
        {"chain_load_preset",          record<PresetNameArgs>("args"),              {AudioNamed, Worker, Gui},              chain_load_preset_command},
        {"chain_delete_preset",        record<PresetNameArgs>("args"),              {},                                     chain_delete_preset_command},
        {"chain_auto_save",            none(),                                      {Worker, Gui},                          chain_auto_save_command},
        {"chain_auto_restore",         none(),                                      {AudioNamed, Worker, Gui},              chain_auto_restore_command},
        {"chain_list_presets",         none(),                                      {},                                     chain_list_presets_command},
        {"list_audio_sources",         none(),                                      {Mixer},                                list_audio_sources_command},
        {"add_audio_source",           record<AddSourceArgs>("args"),               {Mixer},                                add_audio_source_command},
        {"remove_audio_source",        record<SourceIdArgs>("args"),                {Mixer},                                remove_audio_source_command},
        {"set_source_gain",            record<SourceGainArgs>("args"),              {Mixer},                                set_source_gain_command},
        {"set_source_muted",           record<SourceBoolArgs>("args"),              {Mixer},                                set_source_muted_command},
        {"set_source_solo",            record<SourceBoolArgs>("args"),              {Mixer},                                set_source_solo_command},
        {"add_app_loopback_source",    record<AddAppLoopbackArgs>("args"),          {Mixer},                                add_app_loopback_source_command},
        {"get_now_playing_config",     none(),                                      {Np},                                   get_now_playing_config_command},
        {"set_now_playing_config",     custom("config", now_playing_config_input()), {Np},                                  set_now_playing_config_command},
        {"now_playing_status",         none(),                                      {Np},                                   now_playing_status_command},
        {"vdj_plugin_status",          none(),                                      {},                                     vdj_plugin_status_command},
        {"get_app_settings",           none(),                                      {Profile},                              get_app_settings_command},
        {"set_app_settings",           custom("settings", app_settings_input()),    {Profile},                              set_app_settings_command},
        {"set_last_audio_source",      optional_string("sourceId"),                 {Profile},                              set_last_audio_source_command},
        {"set_recording_dir",          optional_string("dir"),                      {Profile},                              set_recording_dir_command},
        {"mark_changelog_seen",        none(),                                      {Profile},                              mark_changelog_seen_command},
        {"check_update",               none(),                                      {},                                     check_update_command},
        {"apply_update",               none(),                                      {},                                     apply_update_command},
        {"update_source_url",          none(),                                      {},                                     update_source_url_command},
        {"list_audio_devices",         none(),                                      {},                                     list_audio_devices_command},
        {"list_audio_apps",            none(),                                      {},                                     list_audio_apps_command},
        {"get_main_capture_exclude",   none(),                                      {Audio},                                get_main_capture_exclude_command},
        {"set_main_capture_exclude",   record<SetMainExcludeArgs>("args"),          {Audio, Worker, Gui},                   set_main_capture_exclude_command},
        {"clear_main_capture_exclude", none(),                                      {Audio, Worker, Gui},                   clear_main_capture_exclude_command},
    };
    // clang-format on
}

}  // namespace

// Returns the same table on every call. Being const, it never grows or reallocates, so references
// and pointers to its rows stay valid until static objects are destroyed at exit.
const std::vector<CommandRow>& command_table() {
    // A function-local static is initialised on first use, and C++ makes that safe when several
    // threads arrive at once. It also keeps the table independent of the order in which other
    // source files initialise their globals.
    static const std::vector<CommandRow> table = build_table();
    return table;
}

}  // namespace velmora
