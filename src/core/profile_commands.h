// The profile and settings commands. Each takes the ProfileState lock, changes the store in memory,
// saves the whole store while it still holds the lock, and answers. A failed save fails the command
// with the save's message; the change stays in memory and goes to the file with the next good save.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "core/command_table.h"
#include "core/profile_state.h"

namespace velmora::profile_commands {

json::Value list_profiles(ProfileState& state);
Result<json::Value> save_profile(ProfileState& state, const StreamProfile& profile);
Result<json::Value> delete_profile(ProfileState& state, const std::string& name);
Result<json::Value> set_last_used_profile(ProfileState& state, const std::optional<std::string>& name);

json::Value get_app_settings(ProfileState& state);
Result<json::Value> set_app_settings(ProfileState& state, const AppSettings& settings);
Result<json::Value> set_recording_dir(ProfileState& state, const std::optional<std::string>& dir);
Result<json::Value> set_last_audio_source(ProfileState& state, const std::optional<std::string>& source_id);
// Remembers that the release notes of this program version were shown.
Result<json::Value> mark_changelog_seen(ProfileState& state, std::string_view version);

}  // namespace velmora::profile_commands

namespace velmora {

// Input readers of `profile` and `settings`: the store's own record readers.
InputReader stream_profile_input();
InputReader app_settings_input();

// Bodies for the command table.
Result<json::Value> list_profiles_command(CommandCall& call);
Result<json::Value> save_profile_command(CommandCall& call);
Result<json::Value> delete_profile_command(CommandCall& call);
Result<json::Value> set_last_used_profile_command(CommandCall& call);
Result<json::Value> get_app_settings_command(CommandCall& call);
Result<json::Value> set_app_settings_command(CommandCall& call);
Result<json::Value> set_last_audio_source_command(CommandCall& call);
Result<json::Value> set_recording_dir_command(CommandCall& call);
Result<json::Value> mark_changelog_seen_command(CommandCall& call);

}  // namespace velmora
