/*
 * Keeps the now-playing configuration in memory and on disk, runs the watcher thread that belongs
 * to it, and passes titles to the running stream. A change goes to the file first, then into
 * memory, then to the watcher. Titles reach the stream through the stored callback, which looks up
 * the current sender in a shared slot, so a stream can come or go without restarting the watcher.
 * The watcher receives the callback pointer when it starts, so the callback has to be set before
 * that.
 */
#include "streaming/now_playing_state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/config_file.h"
#include "common/files.h"
#include "common/log.h"
#include "common/sys_error.h"
#include "common/text.h"
#include "streaming/now_playing_watcher.h"
#include "streaming/stream_text.h"

namespace velmora {

json::Value to_json(const NowPlayingStatus& s) {
    return json::Object()
        .set("running", s.running)
        .set("mode_summary", s.mode_summary)
        .set("last_track", s.last_track)
        .set("last_update_unix", s.last_update_unix)
        .set("last_error", s.last_error);
}

// Destroying a joinable `std::thread` ends the program, so the watcher must be joined before the
// members go.
NowPlayingState::~NowPlayingState() { streaming::stop_now_playing_watcher(*this); }

namespace streaming {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "velmora_studio_lib::now_playing";

std::string mode_summary(const NowPlayingMode& mode) {
    if (const auto* file = std::get_if<FileMode>(&mode)) {
        // Indexed by the number of the `FileFormat`, so the order must follow the enum. These
        // display names differ from the JSON tags: `LastLine` shows as "last-line".
        static constexpr std::string_view kFormatNames[] = {"plain", "last-line", "vdj-tracklist"};
        return fmt::format("Datei: {} ({})", file->path, kFormatNames[size_t(file->format)]);
    }
    if (const auto* url = std::get_if<HttpMode>(&mode))
        return fmt::format("HTTP: {} alle {}s", url->url, url->interval_secs);
    return "Aus";
}

}  // namespace

std::optional<uint64_t> unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would turn into a huge number in the unsigned cast below.
    if (since.count() < 0) return std::nullopt;
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

fs::path now_playing_json_path() { return config_file::in_config_dir("now-playing.json"); }

std::shared_ptr<NowPlayingState> load_now_playing_config() {
    return load_now_playing_config_from(now_playing_json_path());
}

std::shared_ptr<NowPlayingState> load_now_playing_config_from(const fs::path& file) {
    auto state = std::make_shared<NowPlayingState>();
    // Set before anything is read, so a later save has its destination even when loading fails.
    state->file = file;
    // What a save cut off by a kill left beside the file (replace_file's temporary files).
    config_file::remove_stale_temp(file);
    FileBytes text = read_whole_file(file);
    // The reader refuses text that is not UTF-8; any failure keeps the disabled default.
    if (text.outcome == FileBytes::Outcome::Read) {
        if (auto config = parse_now_playing_config(text.bytes)) state->config = std::move(*config);
    }
    return state;
}

void set_push_callback(NowPlayingState& state, TitleCallback callback) {
    // A watcher already running holds the earlier pointer and keeps using that callback, which
    // stays alive until its last holder lets go.
    auto shared = std::make_shared<const TitleCallback>(std::move(callback));
    std::lock_guard lock(state.push_callback_mutex);
    state.push_callback = std::move(shared);
}

Status start_now_playing_watcher(NowPlayingState& state) {
    // Must come first: assigning a new thread to `watcher_thread` while the old one is joinable
    // would end the program.
    stop_now_playing_watcher(state);
    NowPlayingMode mode;
    {
        std::lock_guard lock(state.config_mutex);
        // The thread gets its own copy, so later changes to the configuration reach it only
        // through a restart.
        mode = state.config.mode;
    }
    if (std::holds_alternative<DisabledMode>(mode)) return ok_status();
    // Each watcher has a fresh flag, so a stop meant for an earlier one cannot end this one.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<const TitleCallback> callback;
    {
        std::lock_guard lock(state.push_callback_mutex);
        callback = state.push_callback;
    }
    WatcherShares shares{state.last_track, state.last_update_unix, state.last_error};
    std::thread thread;
    try {
        thread =
            std::thread(now_playing_watcher, std::move(mode), stop, std::move(shares), std::move(callback));
    } catch (const std::system_error& e) {
        // Neither the flag nor the thread has been stored yet, so after a failure the state shows
        // no watcher.
        return err(fmt::format("spawn: {}", sys_error_text(e.code().value())));
    }
    {
        std::lock_guard lock(state.watcher_stop_mutex);
        state.watcher_stop = std::move(stop);
    }
    {
        std::lock_guard lock(state.watcher_thread_mutex);
        state.watcher_thread = std::move(thread);
    }
    log::info(kLog, "Now-Playing-Watcher gestartet");
    return ok_status();
}

void stop_now_playing_watcher(NowPlayingState& state) {
    {
        std::lock_guard lock(state.watcher_stop_mutex);
        // The flag is raised before the join, which would otherwise wait for a thread nobody told
        // to end. Moving the pointer out leaves it null, so a second call does nothing here.
        if (auto stop = std::move(state.watcher_stop)) stop->store(true);
    }
    // Held during the join: another stop or a status query waits until the watcher has ended. The
    // watcher itself must therefore never take this lock.
    std::lock_guard lock(state.watcher_thread_mutex);
    if (!state.watcher_thread.joinable()) return;
    state.watcher_thread.join();
    log::info(kLog, "Now-Playing-Watcher beendet");
}

NowPlayingConfig get_now_playing_config(NowPlayingState& state) {
    std::lock_guard lock(state.config_mutex);
    return state.config;
}

Status set_now_playing_config(NowPlayingState& state, const NowPlayingConfig& config) {
    // Written before memory is touched, so a failed write leaves the configuration and the watcher
    // as they were.
    if (auto written = replace_file(state.file, now_playing_config_to_pretty_json(config)); !written)
        return written;
    bool same;
    {
        // The comparison needs the old mode, so it precedes the assignment. The lock ends with
        // this block because `start_now_playing_watcher` takes the same non-recursive mutex.
        std::lock_guard lock(state.config_mutex);
        same = now_playing_mode_equals(state.config.mode, config.mode);
        state.config = config;
    }
    // An equal mode leaves the watcher as it stands, so saving the same settings doesn't interrupt
    // polling.
    if (same) return ok_status();
    stop_now_playing_watcher(state);
    if (std::holds_alternative<DisabledMode>(config.mode)) return ok_status();
    return start_now_playing_watcher(state);
}

NowPlayingStatus now_playing_status(NowPlayingState& state) {
    NowPlayingStatus status;
    // The locks pile up until the return, so the fields are copied while none of them can change.
    // Their order must stay as it is to avoid a deadlock with the watcher's push.
    std::lock_guard config_lock(state.config_mutex);
    status.mode_summary = mode_summary(state.config.mode);
    std::lock_guard thread_lock(state.watcher_thread_mutex);
    // Joinable means started and not yet joined; a thread whose function has returned still
    // counts.
    status.running = state.watcher_thread.joinable();
    std::lock_guard track_lock(state.last_track->mutex);
    status.last_track = state.last_track->value;
    std::lock_guard time_lock(state.last_update_unix->mutex);
    status.last_update_unix = state.last_update_unix->value;
    std::lock_guard error_lock(state.last_error->mutex);
    status.last_error = state.last_error->value;
    return status;
}

void set_stream_title_target(NowPlayingState& state, std::optional<LiveTitleTarget> target) {
    // Declared ahead of the lock and so destroyed after it: following the swap it holds the old
    // sender, which ends with the mutex already free. A failed start leaves it null, which clears
    // the slot.
    std::unique_ptr<TitleSender> sender;
    if (target) {
        std::string error;
        sender = TitleSender::start(std::move(*target), error);
        if (!sender)
            log::warn(kLog, "Titel-Sender konnte nicht starten, Titel werden nur gemerkt: {}", error);
    }
    std::lock_guard lock(state.title_target->mutex);
    std::swap(state.title_target->sender, sender);
    // The sender replaced ends as the lock is released, without waiting for its server.
}

void repush_last_track(NowPlayingState& state) {
    std::string title;
    {
        std::lock_guard lock(state.last_track->mutex);
        // Copied so that `last_track` is released before the callback lock is taken. The title
        // goes out without the comparison made in `on_vdj_track`, since here a repeat is intended.
        title = state.last_track->value;
    }
    if (title.empty()) return;
    std::lock_guard lock(state.push_callback_mutex);
    if (state.push_callback) (*state.push_callback)(title);
}

void on_vdj_track(NowPlayingState& state, std::string_view pushed) {
    std::string title(trim_white_space(pushed));
    if (title.empty()) return;
    {
        std::lock_guard lock(state.last_track->mutex);
        // Comparison and storing share one lock, so of two simultaneous pushes of the same title
        // only one goes on. A repeat leaves the time unchanged too.
        if (title == state.last_track->value) return;
        log::info(kLog, "Now-Playing: VDJ-Push neuer Track: '{}'", title);
        state.last_track->value = title;
    }
    {
        std::lock_guard lock(state.push_callback_mutex);
        // Runs under the callback lock, so the callback must not call `set_push_callback` or
        // `repush_last_track`.
        if (state.push_callback) (*state.push_callback)(title);
    }
    std::lock_guard lock(state.last_update_unix->mutex);
    state.last_update_unix->value = unix_now();
}

TitleCallback make_title_callback(std::shared_ptr<TitleTargetSlot> slot) {
    return [slot = std::move(slot)](const std::string& title) {
        {
            std::lock_guard lock(slot->mutex);
            // The lock is held during the offer, so `set_stream_title_target` cannot replace the
            // sender in the middle of it.
            if (slot->sender) return slot->sender->offer(title);
        }
        log::debug(log::kLib, "Now-Playing: neuer Track '{}' gemerkt (kein Stream aktiv)", title);
    };
}

ConnectedHook make_repush_hook(std::shared_ptr<NowPlayingState> state) {
    // The hook shares ownership of the state, which therefore lives at least as long as the hook.
    return [state = std::move(state)] { repush_last_track(*state); };
}

}  // namespace streaming
}  // namespace velmora
