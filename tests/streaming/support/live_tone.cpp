/*
 * Plays a steady 1 kHz tone into a running stream for as long as the object lives. A feeder thread
 * hands blocks to the encoder, whose output goes to the stream's sender.
 */
#include "support/live_tone.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace velmora::test {

using namespace std::chrono_literals;

LiveTone::LiveTone(const std::string& protocol, streaming::StreamConfig config, streaming::ConnectedHook hook,
                   EncoderCodec codec) {
    auto stream = streaming::spawn_stream(protocol, config, std::move(hook));
    if (!stream) throw std::runtime_error(stream.error());
    stream_ = std::move(*stream);
    auto encoder = start_encoder_thread(48000, 2, config.bitrate_kbps, codec,
                                        EncoderOutput::to_network(stream_->sender));
    if (!encoder) throw std::runtime_error(encoder.error());
    encoder_ = std::move(*encoder);
    // Started last, since feed() uses encoder_ at once.
    feeder_ = std::thread([this] { feed(); });
}

LiveTone::~LiveTone() {
    // The feeder must end before encoder_ is moved away, and the encoder, which writes to the
    // stream's sender, goes before the stream.
    stop_ = true;
    feeder_.join();
    drop_encoder_handle(std::move(encoder_));
    stream_.reset();
}

void LiveTone::feed() {
    constexpr size_t kFrames = 480;
    // Runs on across blocks, so the sine has no phase jump at their edges.
    size_t n = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
        AudioBlock block;
        block.channels = 2;
        for (size_t i = 0; i < kFrames; ++i, ++n) {
            float v = 0.5f * float(std::sin(2 * M_PI * 1000.0 * double(n) / 48000.0));
            block.samples.push_back(v);
            block.samples.push_back(v);
        }
        encoder_->input.try_send(std::move(block));
        // A block of 480 frames at 48 kHz lasts 10 ms. Adding to a fixed schedule keeps the loop's
        // own run time from piling up as drift.
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
}

}  // namespace velmora::test
