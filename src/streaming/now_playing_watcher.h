// The thread "now-playing-watcher": polls the watched file (every 2 s) or URL (every interval_secs,
// 1 to 60 s) for the current track title and hands every new title to the title callback.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "streaming/now_playing_config.h"
#include "streaming/now_playing_state.h"

namespace velmora::streaming {

// Title of a watched file's text (white space trimmed; for a tracklist its "12:34 : " stamp removed).
std::string title_from_text(FileFormat format, std::string_view text);
// Title of an HTTP body; a body that is not JSON fails with "JSON-Parse: {}" for the JSON formats.
Result<std::string> title_from_body(const HttpFormat& format, std::string_view body);

// One poll of a file or URL mode: the title (empty when there is none) or the poll's error message.
Result<std::string> poll_now_playing(const NowPlayingMode& mode);

// 2 s for a file; interval_secs for a URL, 0 counted as 1 and anything above 60 as 60.
std::chrono::seconds watcher_interval(const NowPlayingMode& mode);

// What the watcher shares with NowPlayingState.
struct WatcherShares {
    std::shared_ptr<Locked<std::string>> last_track;
    std::shared_ptr<Locked<std::optional<uint64_t>>> last_update_unix;
    std::shared_ptr<Locked<std::optional<std::string>>> last_error;
};

// The thread body: polls at once, then after every interval, until `stop` is raised (noticed within
// 100 ms of the current poll's end).
void now_playing_watcher(NowPlayingMode mode, std::shared_ptr<std::atomic<bool>> stop, WatcherShares shares,
                         std::shared_ptr<const TitleCallback> callback);

}  // namespace velmora::streaming
