/*
 * Works in two layers: the functions in profile_commands take a ProfileState and plain arguments,
 * and the thin bodies further down unpack a CommandCall and forward to them. A change travels as a
 * small edit function through change_then, which applies and saves it and only then builds the
 * answer. Since the lock is held throughout, the answer shows the store as this call left it, not
 * as a later call changed it.
 */
#include "core/profile_commands.h"

#include "common/text.h"
#include "core/builtin_commands.h"

namespace velmora::profile_commands {

namespace {

using Lock = std::lock_guard<std::mutex>;

// {settings, effective_recording_dir, default_recording_dir}; folders as text, anything that is not
// UTF-8 replaced by U+FFFD.
json::Value settings_view(const AppSettings& settings) {
    json::Object o;
    o.set("settings", to_json(settings));
    o.set("effective_recording_dir", lossy_utf8(effective_recording_dir(settings).native()));
    o.set("default_recording_dir", lossy_utf8(default_recording_dir().native()));
    return o;
}

// The store as the commands answer it, with what the front end must tell the user, since otherwise the
// profiles would seem gone or the password empty without a word: `damaged_file` (the file found at
// start-up that could not be used: {error, moved_to}, moved_to null when it could not be moved; else
// null) and `unreadable_secrets` (names of the profiles whose stored password or API key this user's key
// cannot open; they are kept while the profile leaves the field empty).
json::Value store_answer(const ProfileState& state) {
    // The caller must already hold state.mutex. It is a plain std::mutex, so locking it again here
    // on the same thread would be undefined behaviour.
    json::Value answer = to_json(state.store);
    json::Value damaged;
    if (state.damaged) {
        json::Object o;
        o.set("error", state.damaged->problem);
        o.set("moved_to", state.damaged->moved_to ? json::Value(lossy_utf8(state.damaged->moved_to->native()))
                                                  : json::Value());
        damaged = std::move(o);
    }
    json::Array unreadable;
    for (const auto& p : state.store.profiles) {
        // One unopened secret is enough, and a profile with both unopened is still listed once.
        if (!p.unopened_source_password.empty() || !p.unopened_api_key.empty()) unreadable.push_back(p.name);
    }
    // Both keys are set even when there is nothing to report, as null and as an empty array, so
    // the front end can read them without testing for their presence.
    answer.as_object().set("damaged_file", std::move(damaged));
    answer.as_object().set("unreadable_secrets", std::move(unreadable));
    return answer;
}

// Makes and saves `change` under the caller's lock; answers what `answer` builds from the store then.
template <typename Answer>
Result<json::Value> change_then(ProfileState& state, RecordChange<ProfileStore> change, Answer&& answer) {
    // On a failed save `answer` is not called and the caller gets the error alone.
    if (auto saved = state.change(std::move(change)); !saved) return err(saved.error());
    return answer();
}

json::Value null_answer() { return nullptr; }

}  // namespace

json::Value list_profiles(ProfileState& state) {
    // Reading needs the lock too, because the answer walks the profile list while another call
    // could be changing it.
    Lock lock(state.mutex);
    return store_answer(state);
}

Result<json::Value> save_profile(ProfileState& state, const StreamProfile& profile) {
    // Checked before the lock is taken, so a name of nothing but blanks changes and saves nothing.
    if (is_unicode_blank(profile.name)) return err("Profil-Name darf nicht leer sein");
    Lock lock(state.mutex);
    // The edit owns a copy of the profile and works on the store it is handed, not on state.store,
    // so it depends neither on the caller's argument nor on which store it is applied to. The
    // answer function runs before this call returns and can therefore capture by reference.
    return change_then(
        state,
        [profile](ProfileStore& store) {
            upsert_profile(store.profiles, profile);
            // Part of the same edit, so the profile and its mark as last used go out in one save.
            store.last_used = profile.name;
        },
        [&] { return store_answer(state); });
}

Result<json::Value> delete_profile(ProfileState& state, const std::string& name) {
    Lock lock(state.mutex);
    return change_then(
        state, [name](ProfileStore& store) { remove_profile(store, name); },
        [&] { return store_answer(state); });
}

Result<json::Value> set_last_used_profile(ProfileState& state, const std::optional<std::string>& name) {
    Lock lock(state.mutex);
    // An empty optional clears the mark.
    return change_then(
        state, [name](ProfileStore& store) { store.last_used = name; }, null_answer);
}

json::Value get_app_settings(ProfileState& state) {
    Lock lock(state.mutex);
    return settings_view(state.store.settings);
}

Result<json::Value> set_app_settings(ProfileState& state, const AppSettings& settings) {
    Lock lock(state.mutex);
    // Replaces the settings as a whole, including the recording folder, the last audio source and
    // the last seen changelog version that other commands set singly. A caller that wants to keep
    // those must send them along.
    return change_then(
        state, [settings](ProfileStore& store) { store.settings = settings; },
        [&] { return settings_view(state.store.settings); });
}

Result<json::Value> set_recording_dir(ProfileState& state, const std::optional<std::string>& dir) {
    Lock lock(state.mutex);
    // Touches one field and leaves the other settings alone. The answer is built after the change,
    // so its effective folder already reflects the new value.
    return change_then(
        state, [dir](ProfileStore& store) { store.settings.recording_dir = dir; },
        [&] { return settings_view(state.store.settings); });
}

Result<json::Value> set_last_audio_source(ProfileState& state, const std::optional<std::string>& source_id) {
    Lock lock(state.mutex);
    return change_then(
        state, [source_id](ProfileStore& store) { store.settings.last_audio_source = source_id; },
        null_answer);
}

Result<json::Value> mark_changelog_seen(ProfileState& state, std::string_view version) {
    Lock lock(state.mutex);
    // The view is copied into a string, since the edit must not depend on text owned by the
    // caller.
    return change_then(
        state,
        [seen = std::string(version)](ProfileStore& store) {
            store.settings.last_seen_changelog_version = seen;
        },
        null_answer);
}

}  // namespace velmora::profile_commands

namespace velmora {

namespace {

// Adapts a record reader to the table's InputReader. T is also the type the body must name in
// call.arg: a reader for StreamProfile goes with arg<StreamProfile>, and any other type throws
// std::bad_any_cast.
template <typename T>
InputReader reader_of(Result<T> (*read)(const json::Value&)) {
    return [read](const json::Value* v) -> Result<std::any> {
        // The dispatcher never passes a null pointer here. A reader's error goes back unchanged,
        // and the dispatcher adds the command and key.
        auto r = read(*v);
        if (!r) return err(r.error());
        return std::any(std::move(*r));
    };
}

// Valid only for rows that list the Profile state, since the dispatcher checks the pointer for
// those alone.
ProfileState& state_of(CommandCall& call) { return *call.states.profiles; }
using OptText = std::optional<std::string>;

}  // namespace

InputReader stream_profile_input() { return reader_of(&read_stream_profile); }
InputReader app_settings_input() { return reader_of(&read_app_settings); }

Result<json::Value> list_profiles_command(CommandCall& call) {
    return profile_commands::list_profiles(state_of(call));
}
Result<json::Value> save_profile_command(CommandCall& call) {
    return profile_commands::save_profile(state_of(call), call.arg<StreamProfile>());
}
Result<json::Value> delete_profile_command(CommandCall& call) {
    // Needs a plain std::string from the row's reader, whereas the bodies using OptText need an
    // optional, which lets null through as "no value".
    return profile_commands::delete_profile(state_of(call), call.arg<std::string>());
}
Result<json::Value> set_last_used_profile_command(CommandCall& call) {
    return profile_commands::set_last_used_profile(state_of(call), call.arg<OptText>());
}
Result<json::Value> get_app_settings_command(CommandCall& call) {
    return profile_commands::get_app_settings(state_of(call));
}
Result<json::Value> set_app_settings_command(CommandCall& call) {
    return profile_commands::set_app_settings(state_of(call), call.arg<AppSettings>());
}
Result<json::Value> set_last_audio_source_command(CommandCall& call) {
    return profile_commands::set_last_audio_source(state_of(call), call.arg<OptText>());
}
Result<json::Value> set_recording_dir_command(CommandCall& call) {
    return profile_commands::set_recording_dir(state_of(call), call.arg<OptText>());
}
// The version is the program's own constant, not an argument, so the page cannot mark another
// version as seen.
Result<json::Value> mark_changelog_seen_command(CommandCall& call) {
    return profile_commands::mark_changelog_seen(state_of(call), kVersion);
}

}  // namespace velmora
