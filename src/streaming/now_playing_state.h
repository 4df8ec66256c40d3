// The shared now-playing state: the stored configuration and its file now-playing.json, the watcher
// thread "now-playing-watcher", the last remembered title with its time and the last poll error, the
// live title target of the running stream and the title callback that sends titles there.
//
// Locks, in the order they may be taken together:
//   config -> watcher_thread -> last_track -> last_update_unix -> last_error   (now_playing_status)
//   last_track -> last_update_unix, last_error                                   (the watcher's push)
//   push_callback -> the title target's own lock -> its sender's queue           (a push)
// No path takes config, watcher_stop or watcher_thread after last_track or push_callback. The watcher
// calls its own copy of the callback while it holds last_track, so a push listener's title and a
// watcher's title are compared with the same last_track and one title is never pushed twice in a row.
// The callback only hands the title to the running stream's sender, so none of these locks is ever
// held while a server answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/result.h"
#include "streaming/now_playing_config.h"
#include "streaming/stream_loop.h"
#include "streaming/title_sender.h"

namespace velmora {

// The live title target: the sender of the running stream's titles, none while no stream runs.
struct TitleTargetSlot {
    std::mutex mutex;
    std::unique_ptr<streaming::TitleSender> sender;
};

using TitleCallback = std::function<void(const std::string& title)>;

template <typename T>
struct Locked {
    std::mutex mutex;
    T value{};
};

struct NowPlayingState {
    std::filesystem::path file;  // now-playing.json, written by set_now_playing_config

    std::mutex config_mutex;
    NowPlayingConfig config;

    // Shared with the watcher thread; they outlive a stopped watcher.
    std::shared_ptr<Locked<std::string>> last_track = std::make_shared<Locked<std::string>>();
    std::shared_ptr<Locked<std::optional<uint64_t>>> last_update_unix =
        std::make_shared<Locked<std::optional<uint64_t>>>();
    std::shared_ptr<Locked<std::optional<std::string>>> last_error =
        std::make_shared<Locked<std::optional<std::string>>>();

    std::shared_ptr<TitleTargetSlot> title_target = std::make_shared<TitleTargetSlot>();

    std::mutex watcher_stop_mutex;
    std::shared_ptr<std::atomic<bool>> watcher_stop;
    std::mutex watcher_thread_mutex;
    std::thread watcher_thread;  // joinable while a watcher runs

    std::mutex push_callback_mutex;
    std::shared_ptr<const TitleCallback> push_callback;

    NowPlayingState() = default;
    NowPlayingState(const NowPlayingState&) = delete;
    NowPlayingState& operator=(const NowPlayingState&) = delete;
    // The program never lets go of its state; a tool or test that does stops a running watcher first.
    ~NowPlayingState();
};

struct NowPlayingStatus {
    bool running = false;
    std::string mode_summary;
    std::string last_track;
    std::optional<uint64_t> last_update_unix;
    std::optional<std::string> last_error;
};
json::Value to_json(const NowPlayingStatus& status);

namespace streaming {

// now-playing.json in the configuration folder; creates the folder when missing (a failure is left to
// the file's reading and writing).
std::filesystem::path now_playing_json_path();

// The state with the configuration of now-playing.json. A file that is missing, unreadable, not UTF-8
// or not a configuration gives the disabled mode, silently. Starts no watcher.
std::shared_ptr<NowPlayingState> load_now_playing_config();
std::shared_ptr<NowPlayingState> load_now_playing_config_from(const std::filesystem::path& file);

// Stores the title callback, replacing one stored before.
void set_push_callback(NowPlayingState& state, TitleCallback callback);

// Stops a running watcher, then starts one for the stored mode unless it is disabled. Fails with
// "spawn: {}" when the thread cannot be started.
Status start_now_playing_watcher(NowPlayingState& state);
// Stops and joins the watcher, if one runs.
void stop_now_playing_watcher(NowPlayingState& state);

NowPlayingConfig get_now_playing_config(NowPlayingState& state);
// Writes the file (a temporary file moved over it, so a crash keeps the old or the new one), stores
// the configuration and restarts the watcher when the mode changed. Fails with the file system's
// error text (nothing changed) or "spawn: {}".
Status set_now_playing_config(NowPlayingState& state, const NowPlayingConfig& config);
NowPlayingStatus now_playing_status(NowPlayingState& state);

// Replaces the live title target (none clears it): a target gets a sender of its own; the sender of
// the target replaced is ended without waiting for its server.
void set_stream_title_target(NowPlayingState& state, std::optional<LiveTitleTarget> target);

// Hands the last known title to the callback on this thread (holding the callback lock), when there
// is a title and a callback.
void repush_last_track(NowPlayingState& state);

// A title pushed by the DJ software: trimmed; remembered and sent when it differs from the last title.
void on_vdj_track(NowPlayingState& state, std::string_view title);

// The title callback installed at start-up: hands a title to the running stream's sender, or only
// notes it when no stream runs. It never waits for a server.
TitleCallback make_title_callback(std::shared_ptr<TitleTargetSlot> slot);

// For the streaming thread: after every new connection the last known title is sent once more, since
// a title sent before the mount was live is refused by the server. The stream's title sender sends
// it, so a slow admin interface never holds the audio.
ConnectedHook make_repush_hook(std::shared_ptr<NowPlayingState> state);

// Whole seconds since 1970, none when the clock reads earlier.
std::optional<uint64_t> unix_now();

}  // namespace streaming
}  // namespace velmora
