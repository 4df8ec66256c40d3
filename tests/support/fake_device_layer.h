// A scripted audio device layer for tests: devices, defaults and failures are set by the test, and
// the test delivers blocks or raises stream errors itself. It reaches what the sound server never
// produces: 16-bit unsigned and other formats, unreadable names and configurations, enumeration,
// build and start failures.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/device_layer.h"

namespace velmora::testing {

struct FakeStreamControl {
    audio_dev::DeviceInfo device;
    audio_dev::DeviceConfig config;
    audio_dev::DataCallback on_data;
    audio_dev::ErrorCallback on_error;
    bool playing = false;
    bool released = false;
    int pauses = 0;
    std::function<void()> on_release;  // runs while the stream is being released

    // Hands a block to the stream's data callback, as the capture thread would (only while it plays
    // and is not released).
    template <typename T>
    void deliver(const std::vector<T>& samples, audio_dev::SampleFormat format) {
        if (!playing || released) return;
        on_data(audio_dev::SampleView{format, samples.data(), samples.size()});
    }
    void deliver_f32(const std::vector<float>& s) { deliver(s, audio_dev::SampleFormat::F32); }
};

class FakeDeviceLayer : public audio_dev::DeviceLayer {
  public:
    // Script.
    std::vector<audio_dev::DeviceInfo> outputs, inputs;
    std::optional<std::string> output_enum_error, input_enum_error;
    std::optional<audio_dev::DeviceInfo> default_output, default_input;
    std::optional<std::string> build_error, start_error;

    // Every stream built, in order; entries stay after the stream is released.
    std::vector<std::shared_ptr<FakeStreamControl>> streams;

    static audio_dev::DeviceInfo device(std::string name, uint16_t channels, uint32_t rate,
                                        audio_dev::SampleFormat format = audio_dev::SampleFormat::F32);

    std::string_view name() const override { return "Fake"; }
    std::optional<audio_dev::DeviceInfo> default_device(audio_dev::Direction dir) override;
    Result<std::vector<audio_dev::DeviceInfo>> devices(audio_dev::Direction dir) override;
    Result<std::unique_ptr<audio_dev::CaptureStream>> build_capture_stream(
        const audio_dev::DeviceInfo& device, const audio_dev::DeviceConfig& config,
        std::chrono::milliseconds block, audio_dev::DataCallback on_data,
        audio_dev::ErrorCallback on_error) override;
};

}  // namespace velmora::testing
