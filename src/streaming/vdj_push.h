// The local push listener: DJ software on this computer posts the track that is live on air as a small
// JSON document to http://127.0.0.1:48010/api/vdj-push (the port: vdj_push_port); the title goes to
// NowPlayingState like a watcher's title. The listener runs for the life of the process, beside
// whatever now-playing mode is set. It reads several connections side by side, so that no local
// client, idle or chatty, can keep a push waiting, and hands their titles over one at a time. A push
// is answered as soon as its title is taken: the running stream's title sender sends it to the server,
// so no server, however slow, holds the listener.
//
// Only local programs can reach the loopback port, but a web page in the user's browser can post to it
// too (a text/plain POST needs no preflight). Browsers always send an Origin header with such a post
// and the DJ software never does, so a request that carries one is refused and changes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/net/local_http_server.h"
#include "streaming/now_playing_state.h"

namespace velmora::streaming {

inline constexpr size_t kVdjPushMaxBody = 16384;

// The body of a push. Every key may be absent; keys beside these six are skipped.
struct VdjPayload {
    int32_t live_deck = 0;
    std::string live_artist;
    std::string live_title;
    double crossfader = 0;
    double master_volume = 0;
    double live_bpm = 0;
};
Result<VdjPayload> parse_vdj_payload(std::string_view text);

// Both trimmed; "artist - title", or the one that is not empty.
std::string join_artist_title(std::string_view artist, std::string_view title);

// "127.0.0.1:{port}", where the listener takes pushes.
std::string vdj_push_address();

// Unix seconds of the last push whose body was a payload; 0 before the first.
uint64_t last_push_unix();

// Answers one request of the listener (and hands its title to on_vdj_track).
net::HttpReply answer_vdj_push(NowPlayingState& state, net::HttpExchange& request);

// Starts the listener on a thread of its own that is never joined; fails only when the thread cannot
// be created. A port that is taken ends that thread with a warning; the program runs on without it.
Status start_vdj_push_listener(std::shared_ptr<NowPlayingState> state);

}  // namespace velmora::streaming
