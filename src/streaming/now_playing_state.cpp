#include "streaming/now_playing_state.h"

#include <thread>

#include "common/log.h"
#include "streaming/metadata.h"

namespace velmora::streaming {

void set_stream_title_target(NowPlayingState& state, std::optional<LiveTitleTarget> target) {
    std::lock_guard lock(state.title_target->mutex);
    state.title_target->target = std::move(target);
}

void set_push_callback(NowPlayingState& state, TitleCallback callback) {
    auto shared = std::make_shared<const TitleCallback>(std::move(callback));
    std::lock_guard lock(state.push_callback_mutex);
    state.push_callback = std::move(shared);
}

void repush_last_track(NowPlayingState& state) {
    std::string title;
    {
        std::lock_guard lock(state.last_track->mutex);
        title = state.last_track->title;
    }
    if (title.empty()) return;
    std::lock_guard lock(state.push_callback_mutex);
    if (state.push_callback) (*state.push_callback)(title);
}

TitleCallback make_title_callback(std::shared_ptr<TitleTargetSlot> slot) {
    return [slot = std::move(slot)](const std::string& title) {
        std::optional<LiveTitleTarget> target;
        {
            std::lock_guard lock(slot->mutex);
            target = slot->target;
        }
        if (!target) {
            log::debug(log::kLib, "Now-Playing: neuer Track '{}' gemerkt (kein Stream aktiv)", title);
            return;
        }
        auto status = update_stream_title(target->server_url, target->mount, target->source_password, title,
                                          target->protocol, target->shoutcast_sid);
        if (status)
            log::info(log::kLib, "Now-Playing → Stream: '{}' → {}", title, *status);
        else
            log::warn(log::kLib, "Now-Playing-Push fehlgeschlagen: {}", status.error());
    };
}

namespace {
// Runs one re-push at a time beside the streaming thread and joins it when replaced or destroyed.
class RepushRunner {
  public:
    explicit RepushRunner(std::shared_ptr<NowPlayingState> state) : state_(std::move(state)) {}
    ~RepushRunner() {
        if (worker_.joinable()) worker_.join();
    }
    void run() {
        if (worker_.joinable()) worker_.join();
        worker_ = std::thread([state = state_] { repush_last_track(*state); });
    }

  private:
    std::shared_ptr<NowPlayingState> state_;
    std::thread worker_;
};
}  // namespace

ConnectedHook make_repush_hook(std::shared_ptr<NowPlayingState> state) {
    auto runner = std::make_shared<RepushRunner>(std::move(state));
    return [runner] { runner->run(); };
}

}  // namespace velmora::streaming
