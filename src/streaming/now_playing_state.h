// The shared now-playing state as far as the stream needs it: the last known title, the live title
// target of the running stream and the title callback that sends titles there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "streaming/stream_loop.h"

namespace velmora {

// The running stream's connection data exactly as start_stream received them (not trimmed).
struct LiveTitleTarget {
    std::string server_url;
    std::string mount;
    std::string source_password;
    std::string protocol;
    std::optional<uint32_t> shoutcast_sid;  // title updates of the Shoutcast families address this stream
};

struct TitleTargetSlot {
    std::mutex mutex;
    std::optional<LiveTitleTarget> target;
};

using TitleCallback = std::function<void(const std::string& title)>;

struct NowPlayingState {
    struct LastTrack {
        std::mutex mutex;
        std::string title;
    };
    std::shared_ptr<LastTrack> last_track = std::make_shared<LastTrack>();
    std::shared_ptr<TitleTargetSlot> title_target = std::make_shared<TitleTargetSlot>();

    std::mutex push_callback_mutex;
    std::shared_ptr<const TitleCallback> push_callback;
};

namespace streaming {

// Replaces the live title target (none clears it).
void set_stream_title_target(NowPlayingState& state, std::optional<LiveTitleTarget> target);

// Stores the title callback, replacing one stored before.
void set_push_callback(NowPlayingState& state, TitleCallback callback);

// Sends the last known title through the callback on this thread (holding the callback lock), when
// there is a title and a callback.
void repush_last_track(NowPlayingState& state);

// The title callback installed at start-up: sends a title to the live title target, or only notes it
// when no stream runs. Failures are logged, never retried.
TitleCallback make_title_callback(std::shared_ptr<TitleTargetSlot> slot);

// For the streaming thread: after every new connection the last known title is sent once more, since
// a title sent before the mount was live is refused by the server. The send runs beside the stream so
// a slow admin interface never holds the audio; the hook's owner waits for it when it goes.
ConnectedHook make_repush_hook(std::shared_ptr<NowPlayingState> state);

}  // namespace streaming
}  // namespace velmora
