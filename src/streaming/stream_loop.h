// The running stream: a thread that connects the protocol's target, forwards every encoded chunk of
// the network channel, counts the bytes and reconnects with backoff.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/audio_block.h"
#include "common/channel.h"
#include "common/result.h"
#include "streaming/stream_config.h"

namespace velmora {

// A running stream, held by StreamSlot. Destroying it raises the stop flag and waits for the thread.
struct StreamHandle {
    Sender<EncodedChunk> sender;  // the encoder gets a copy
    std::string label;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<uint64_t>> bytes_sent;
    std::shared_ptr<std::atomic<bool>> connected;
    std::thread thread;

    ~StreamHandle();
    // Raises the stop flag and lets the thread end on its own, without waiting for it.
    void let_go();
};

namespace streaming {

// Time as the loop sees it; tests replace it to run the backoff without waiting.
class LoopClock {
  public:
    virtual ~LoopClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};
LoopClock& system_loop_clock();

struct LoopShared {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<uint64_t>> bytes_sent;
    std::shared_ptr<std::atomic<bool>> connected;
};

// Called on the streaming thread once per connection, after its first chunk went out: by then the
// server has taken the stream, so the mount is live.
using ConnectedHook = std::function<void()>;

// The body of the streaming thread. Everything it reports goes to the log and the shared values.
void stream_connection_loop(StreamTarget& target, Receiver<EncodedChunk>& chunks, const LoopShared& shared,
                            const std::string& label, uint32_t reconnect_delay_secs, LoopClock& clock,
                            const ConnectedHook& on_connected);

// The target for a protocol name (white space trimmed, lower-cased), or "Unbekanntes Protokoll: '{}'".
Result<std::unique_ptr<StreamTarget>> make_stream_target(std::string_view protocol,
                                                         const StreamConfig& config);

// Picks the target, creates the network channel and starts the streaming thread. Never connects on
// the calling thread, so an unreachable server does not fail it.
Result<std::unique_ptr<StreamHandle>> spawn_stream(std::string_view protocol, StreamConfig config,
                                                   ConnectedHook on_connected = {});

}  // namespace streaming
}  // namespace velmora
