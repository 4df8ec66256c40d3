// The audio device layer on PulseAudio.
//
// Output devices are sinks, captured through their monitor source; input devices are sources
// without the monitors. A device's name is its description. Listing goes through one control
// connection that is opened on first use (and again after it broke); every open stream gets a
// connection and loop thread of its own, so no stream ever waits for another one's loop.
#pragma once

#include <memory>
#include <mutex>

#include "platform/pulse/device_layer.h"
#include "platform/pulse/pulse_connection.h"

namespace velmora::pulse {

class PulseDeviceLayer : public audio_dev::DeviceLayer {
  public:
    std::string_view name() const override { return "PulseAudio"; }
    std::optional<audio_dev::DeviceInfo> default_device(audio_dev::Direction dir) override;
    Result<std::vector<audio_dev::DeviceInfo>> devices(audio_dev::Direction dir) override;
    Result<std::unique_ptr<audio_dev::CaptureStream>> build_capture_stream(
        const audio_dev::DeviceInfo& device, const audio_dev::DeviceConfig& config,
        std::chrono::milliseconds block, audio_dev::DataCallback on_data,
        audio_dev::ErrorCallback on_error) override;

  private:
    // Answers the control connection, opening it when needed; call with mutex_ held.
    Result<Connection*> control();
    Result<std::vector<audio_dev::DeviceInfo>> list_locked(audio_dev::Direction dir);

    std::mutex mutex_;
    std::unique_ptr<Connection> control_;
};

}  // namespace velmora::pulse
