/*
 * Runs a stream on a thread of its own. spawn_stream picks the target by protocol name and gives
 * the thread the target and the receiving end of a channel, while the handle keeps the sending
 * end; both sides share the stop flag, the byte count and the connected flag. The loop connects
 * and forwards chunks until a stop, a closed channel or a failed write, and after a failure it
 * waits and connects again unless reconnecting is off. The stop flag is polled, so it takes effect
 * between calls to the target, not inside one.
 */
#include "streaming/stream_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/log.h"
#include "streaming/http_source_target.h"
#include "streaming/native_target.h"
#include "streaming/shoutcast_v1_target.h"
#include "streaming/stream_text.h"

namespace velmora {

// The flag must be raised before the join, or the join would wait for a loop that nobody told to
// end. A handle whose thread never started or was let go is not joinable and is destroyed without
// waiting.
StreamHandle::~StreamHandle() {
    if (stop) stop->store(true);
    if (thread.joinable()) thread.join();
}

// Once detached, the thread may outlive this handle. That works because it owns its target and
// receiver and holds its own references to the shared values.
void StreamHandle::let_go() {
    if (stop) stop->store(true);
    if (thread.joinable()) thread.detach();
}

namespace streaming {

namespace {

// Bounds how long a stop can go unnoticed while no chunk arrives.
constexpr auto kReceiveWait = std::chrono::milliseconds(300);
constexpr auto kWaitSlice = std::chrono::milliseconds(200);
constexpr auto kStableConnection = std::chrono::seconds(30);
constexpr uint32_t kMaxDelaySecs = 30;

class SystemClock : public LoopClock {
  public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

LoopClock& system_loop_clock() {
    static SystemClock clock;
    return clock;
}

void stream_connection_loop(StreamTarget& target, Receiver<EncodedChunk>& chunks, const LoopShared& shared,
                            const std::string& label, uint32_t reconnect_delay_secs, LoopClock& clock,
                            const ConnectedHook& on_connected) {
    using log::kStreaming;
    // At least 1, since doubling a delay of 0 would never make it grow. The 0 that turns
    // reconnecting off is kept apart in `reconnecting`.
    const uint32_t base = std::max<uint32_t>(reconnect_delay_secs, 1);
    const bool reconnecting = reconnect_delay_secs != 0;
    uint32_t delay = base;
    uint32_t attempt = 0;
    auto kb = [&] { return shared.bytes_sent->load() / 1024; };
    auto end_with_total = [&] {
        target.close();
        shared.connected->store(false);
        log::info(kStreaming, "[{}] disconnected. Total: {} KB gesendet", label, kb());
    };
    // Only logs: at both places that call it the target is already closed and `connected` cleared,
    // whereas end_with_total does these two steps itself.
    auto user_stop = [&] {
        log::info(kStreaming, "[{}] disconnected (User-Stop). Total: {} KB gesendet", label, kb());
    };
    // Sleeps `delay` seconds in slices; false when a stop ended the wait.
    auto wait = [&] {
        // Measured against the clock instead of by counting slices, so slices that sleep too long
        // do not add up.
        auto deadline = clock.now() + std::chrono::seconds(delay);
        while (clock.now() < deadline) {
            if (shared.stop->load()) return false;
            clock.sleep_for(kWaitSlice);
        }
        // Doubled only after a full wait, so the delay named in the log is the one being slept.
        // From a base of 3 the waits are 3, 6, 12, 24, 30 and then 30 s each time.
        delay = std::min(2 * delay, kMaxDelaySecs);
        return true;
    };

    for (;;) {
        if (shared.stop->load()) return end_with_total();
        // Counts over the whole life of the stream; a successful connect does not reset it.
        ++attempt;
        auto connected = target.connect();
        if (!connected) {
            if (!reconnecting) {
                log::error(kStreaming, "[{}] Connect fehlgeschlagen: {} — Reconnect ist aus, gebe auf", label,
                           connected.error());
                return;
            }
            log::error(kStreaming, "[{}] Connect fehlgeschlagen (Versuch #{}): {} — retry in {}s", label,
                       attempt, connected.error(), delay);
            if (!wait()) return end_with_total();
            continue;
        }
        log::info(kStreaming, "[{}] verbunden: {} (Versuch #{})", label, *connected, attempt);
        shared.connected->store(true);
        const auto t0 = clock.now();
        bool announced = false;

        std::string failure;
        for (;;) {
            if (shared.stop->load()) {
                target.close();
                shared.connected->store(false);
                return user_stop();
            }
            EncodedChunk chunk;
            RecvStatus got = chunks.recv_timeout(chunk, kReceiveWait);
            // Having no chunk is not an error: the connection stays open and the loop only looks
            // at the stop flag again.
            if (got == RecvStatus::Timeout) continue;
            if (got == RecvStatus::Disconnected) {
                log::info(kStreaming, "[{}] MP3-Channel geschlossen, beende Streaming", label);
                // The encoder ended: the server hears a proper end (a WebSocket close frame) as on a stop.
                target.close();
                shared.connected->store(false);
                // Closes the target a second time, which StreamTarget allows when no connection is
                // held.
                return end_with_total();
            }
            auto written = target.write(chunk);
            if (written) {
                // Counts only chunks that were written in full, and the total runs on across
                // reconnects.
                shared.bytes_sent->fetch_add(chunk.size());
                if (!announced && on_connected) {
                    announced = true;
                    on_connected();
                }
                continue;
            }
            failure = written.error();  // the chunk is dropped, not sent again
            target.close();
            shared.connected->store(false);
            break;
        }

        // Tested before the failure is logged, so a write that fails while the user is stopping is
        // reported as a stop and not as a lost connection.
        if (shared.stop->load()) return user_stop();
        if (!reconnecting) {
            log::warn(kStreaming, "[{}] Verbindung abgerissen: {} — Reconnect ist aus, beende", label,
                      failure);
            log::info(kStreaming, "[{}] disconnected. Total: {} KB gesendet", label, kb());
            return;
        }
        // A successful connect alone does not reset the delay, so a server that accepts and soon
        // drops the stream still meets growing waits. With a base of 3 and a delay grown to 24, a
        // connection of 45 s brings the next wait back to 3 s, one of 10 s leaves it at 24 s.
        if (clock.now() - t0 >= kStableConnection) {
            delay = base;
            log::warn(kStreaming, "[{}] Verbindung abgerissen nach stabilem Senden: {} — reconnect in {}s",
                      label, failure, base);
        } else {
            log::warn(kStreaming, "[{}] Verbindung abgerissen: {} — reconnect in {}s", label, failure, delay);
        }
        if (!wait()) return end_with_total();
    }
}

Result<std::unique_ptr<StreamTarget>> make_stream_target(std::string_view protocol,
                                                         const StreamConfig& config) {
    std::string name = normalise_protocol(protocol);
    using Kind = HttpSourceTarget::Kind;
    // "auto" does no probing; it simply means Icecast.
    if (name == "icecast" || name == "icecast2" || name == "auto")
        return std::unique_ptr<StreamTarget>(std::make_unique<HttpSourceTarget>(config, Kind::Icecast));
    if (name == "shoutcast2" || name == "sc2" || name == "dnas2")
        return std::unique_ptr<StreamTarget>(std::make_unique<HttpSourceTarget>(config, Kind::ShoutcastV2));
    if (name == "shoutcast" || name == "shoutcast1" || name == "sc1" || name == "dnas1")
        return std::unique_ptr<StreamTarget>(std::make_unique<ShoutcastV1Target>(config));
    if (name == "native" || name == "velmora-native")
        return std::unique_ptr<StreamTarget>(std::make_unique<NativeTarget>(config));
    return err(fmt::format("Unbekanntes Protokoll: '{}'", name));
}

Result<std::unique_ptr<StreamHandle>> spawn_stream(std::string_view protocol, StreamConfig config,
                                                   ConnectedHook on_connected) {
    // Comes first, so an unknown protocol fails before a channel or thread exists.
    auto target = make_stream_target(protocol, config);
    if (!target) return err(target.error());
    auto handle = std::make_unique<StreamHandle>();
    handle->label = (*target)->label();
    auto [sender, receiver] = make_channel<EncodedChunk>(kNetworkCapacity, kNetworkWakeAt);
    handle->sender = std::move(sender);
    // Filled by position in the order stop, bytes_sent, connected. The first and last have the
    // same type, so swapping them would still compile.
    LoopShared shared{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<uint64_t>>(0),
                      std::make_shared<std::atomic<bool>>(false)};
    handle->stop = shared.stop;
    handle->bytes_sent = shared.bytes_sent;
    handle->connected = shared.connected;
    try {
        // Everything is captured by value or moved in, because the thread runs on after this
        // function has returned. `mutable` is needed since the loop takes the receiver by
        // non-const reference.
        handle->thread =
            std::thread([target = std::move(*target), rx = std::move(receiver), shared, label = handle->label,
                         delay = config.reconnect_delay_secs, hook = std::move(on_connected)]() mutable {
                // An exception that leaves a thread function ends the whole program through
                // std::terminate, so none may get past this block.
                try {
                    stream_connection_loop(*target, rx, shared, label, delay, system_loop_clock(), hook);
                } catch (...) {
                    // An unexpected fault ends this stream only; the handle still reports it.
                    shared.connected->store(false);
                }
            });
    } catch (const std::system_error& e) {
        // The thread member is still empty here, so destroying the handle on return does not wait
        // for anything.
        return err(fmt::format("Streaming-Thread: {}", e.what()));
    }
    return handle;
}

}  // namespace streaming
}  // namespace velmora
