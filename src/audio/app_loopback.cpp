/*
 * Captures the sound of one process tree, or of everything outside it, by polling a loopback
 * client on a thread of its own. Activation checks the process and opens the client, spawning
 * moves client, flag and callback into a new thread, and the loop there starts the client and
 * hands its packets on until the flag is raised. Ownership travels along that path, so after the
 * spawn the stop flag is the caller's one handle on the capture.
 */
#include "audio/app_loopback.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include "audio/repeat_limiter.h"
#include "common/log.h"
#include "common/thread_name.h"
#include "platform/pulse/process_loopback_client.h"
#include "platform/pulse/process_tree.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;

// The loopback client on the sound server: its packets come out of the queue the server's loop
// thread fills.
class PulseLoopbackClient : public LoopbackClient {
  public:
    explicit PulseLoopbackClient(std::unique_ptr<pulse::ProcessLoopback> impl) : impl_(std::move(impl)) {}

    Status start() override { return impl_->start(); }
    Result<uint32_t> next_packet_size() override { return impl_->next_packet_frames(); }
    // The returned buffer points into current_, so its samples stay valid until release_buffer or
    // the next get_buffer replaces the packet.
    Result<LoopbackBuffer> get_buffer() override {
        current_ = impl_->take_packet();
        if (!current_) return err("kein Paket bereit");
        return LoopbackBuffer{current_->samples.data(), current_->frames(), current_->silent};
    }
    void release_buffer(uint32_t) override { current_.reset(); }
    void stop() override { impl_->stop(); }

  private:
    std::unique_ptr<pulse::ProcessLoopback> impl_;
    std::optional<pulse::Packet> current_;
};

// A client that keeps failing is retried every 10 ms; its warning appears at most once a second.
void warn_limited(RepeatLimiter& limiter, const std::string& text) {
    if (limiter.allow(text, RepeatLimiter::Clock::now())) log::warn(kAppLoopbackLog, "{}", text);
}

}  // namespace

Result<std::unique_ptr<LoopbackClient>> activate_process_loopback(uint32_t pid, LoopbackMode mode) {
    if (!pulse::process_exists(pid)) {
        return err(fmt::format(
            "Process-Loopback activation (möglicherweise ist die PID nicht audio-aktiv): kein laufender "
            "Prozess mit PID {}",
            pid));
    }
    // Every mode other than IncludeTree opens the loopback in its excluding form.
    auto impl = pulse::ProcessLoopback::open(
        pid, mode == LoopbackMode::IncludeTree ? pulse::TreeMode::Include : pulse::TreeMode::Exclude);
    if (!impl) return err(impl.error());
    return std::unique_ptr<LoopbackClient>(new PulseLoopbackClient(std::move(*impl)));
}

Result<std::thread> spawn_app_loopback_capture(std::unique_ptr<LoopbackClient> client, StopFlag stop,
                                               LoopbackCallback callback) {
    // std::thread reports a refused start by throwing, which is turned into an error result here.
    // The client has been moved into the lambda by then and is destroyed with it, so a caller
    // cannot retry with the same client.
    try {
        return std::thread(
            [client = std::move(client), stop = std::move(stop), callback = std::move(callback)]() mutable {
                set_current_thread_name(kAppLoopbackThread);
                app_loopback_capture_loop(std::move(client), std::move(stop), std::move(callback));
            });
    } catch (const std::system_error& e) {
        return err(fmt::format("Thread {} nicht gestartet: {}", kAppLoopbackThread, e.what()));
    }
}

void app_loopback_capture_loop(std::unique_ptr<LoopbackClient> client, StopFlag stop,
                               LoopbackCallback callback) {
    if (Status started = client->start(); !started) {
        log::error(kAppLoopbackLog, "IAudioClient::Start: {}", started.error());
        return;
    }
    log::info(kAppLoopbackLog, "App-Loopback-Capture gestartet");
    RepeatLimiter limiter(1s);
    std::vector<float> silence;
    // The flag is read once per pass, so a raised flag takes effect after the current sleep or
    // callback has finished.
    while (!stop->load()) {
        Result<uint32_t> size = client->next_packet_size();
        if (!size) {
            warn_limited(limiter, "GetNextPacketSize: " + size.error());
            std::this_thread::sleep_for(10ms);
            continue;
        }
        // Zero frames means that nothing is queued; the short sleep keeps the loop from spinning.
        if (*size == 0) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        Result<LoopbackBuffer> buffer = client->get_buffer();
        if (!buffer) {
            warn_limited(limiter, "GetBuffer: " + buffer.error());
            std::this_thread::sleep_for(10ms);
            continue;
        }
        const LoopbackBuffer& b = *buffer;
        // Frames count both channels together: 480 frames are 960 floats.
        size_t samples = size_t{b.frames} * kAppLoopbackChannels;
        if (b.frames > 0 && b.data) {
            // A silent packet is passed on as zeros of the same length, so the receiver's timeline
            // keeps running without its data being read.
            if (b.silent) {
                silence.assign(samples, 0.0f);
                callback(std::span<const float>(silence));
            } else {
                callback(std::span<const float>(b.data, samples));
            }
        }
        // Release comes after the callback because the span points into the packet, and it also
        // runs for packets that were not passed on.
        client->release_buffer(b.frames);
    }
    client->stop();
    log::info(kAppLoopbackLog, "App-Loopback-Capture beendet");
    client.reset();
    // Drops whatever the callback holds, such as a shared reference to its mixer source.
    callback = nullptr;
    stop.reset();
}

}  // namespace velmora
