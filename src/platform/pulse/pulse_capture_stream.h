// A capture stream on one PulseAudio source (a monitor source for loopback) with its own connection
// and loop thread. Opened corked with PA_STREAM_DONT_MOVE, so a vanished device fails the stream
// (the error callback hears of it) instead of moving it silently to another device; fragments of
// the length the caller asks for (the server's default would deliver blocks of up to two seconds).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/pulse/device_layer.h"
#include "platform/pulse/pulse_connection.h"

namespace velmora::pulse {

class PulseCaptureStream : public audio_dev::CaptureStream {
  public:
    static Result<std::unique_ptr<PulseCaptureStream>> open(const std::string& source,
                                                            const audio_dev::DeviceConfig& config,
                                                            std::chrono::milliseconds fragment,
                                                            audio_dev::DataCallback on_data,
                                                            audio_dev::ErrorCallback on_error);
    ~PulseCaptureStream() override;

    Status play() override { return cork(false); }
    Status pause() override { return cork(true); }

  private:
    PulseCaptureStream() = default;
    Status cork(bool paused);
    void report_error(const std::string& text);
    static void state_cb(pa_stream* s, void* self);
    static void read_cb(pa_stream* s, size_t bytes, void* self);

    std::unique_ptr<Connection> conn_;
    pa_stream* stream_ = nullptr;
    audio_dev::SampleFormat format_ = audio_dev::SampleFormat::F32;
    size_t sample_bytes_ = 4;
    audio_dev::DataCallback on_data_;
    audio_dev::ErrorCallback on_error_;
    std::atomic<int> state_{PA_STREAM_UNCONNECTED};
    bool error_reported_ = false;  // loop thread only
};

}  // namespace velmora::pulse
