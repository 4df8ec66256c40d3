// The audio device layer: lists the computer's input and output devices and opens capture streams
// on them. An output device is captured as loopback (what it plays). The real layer runs on
// PulseAudio; tests install a scripted layer to reach states the sound server never produces.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::audio_dev {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ... as the capture's log lines and messages name them.
std::string_view sample_format_name(SampleFormat format);

enum class Direction { Input, Output };

struct DeviceConfig {
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
};

// One device as the layer enumerated it. A field the system could not read is absent and says why.
struct DeviceInfo {
    std::string key;                     // the layer's own handle of the device
    std::optional<std::string> name;     // display name; absent when it cannot be read
    std::optional<DeviceConfig> config;  // default configuration; absent when it cannot be read
    std::string config_error;            // why `config` is absent
};

// Interleaved samples handed to a data callback; valid only during the call.
struct SampleView {
    SampleFormat format = SampleFormat::F32;
    const void* data = nullptr;
    size_t samples = 0;  // count of single samples, not bytes or frames

    template <typename T>
    const T* as() const {
        return static_cast<const T*>(data);
    }
};

using DataCallback = std::function<void(const SampleView&)>;
using ErrorCallback = std::function<void(const std::string&)>;

// An open capture stream. It delivers nothing until play(); releasing it (destruction) stops its
// capture thread, and no callback runs after the destructor has returned.
class CaptureStream {
  public:
    virtual ~CaptureStream() = default;
    virtual Status play() = 0;
    virtual Status pause() = 0;
};

class DeviceLayer {
  public:
    virtual ~DeviceLayer() = default;
    // Name for log lines ("PulseAudio").
    virtual std::string_view name() const = 0;
    // The system default device of a direction; absent when there is none or it cannot be read.
    virtual std::optional<DeviceInfo> default_device(Direction dir) = 0;
    // Devices of one direction in the layer's order, or the layer's error text.
    virtual Result<std::vector<DeviceInfo>> devices(Direction dir) = 0;
    // Builds a paused capture stream with the given configuration that delivers blocks of about
    // `block` each (every block is one wake-up of the capture thread; shorter blocks are earlier).
    virtual Result<std::unique_ptr<CaptureStream>> build_capture_stream(const DeviceInfo& device,
                                                                        const DeviceConfig& config,
                                                                        std::chrono::milliseconds block,
                                                                        DataCallback on_data,
                                                                        ErrorCallback on_error) = 0;
};

// The process-wide layer: PulseAudio unless a test installed another one before first use.
std::shared_ptr<DeviceLayer> default_device_layer();
void install_device_layer(std::shared_ptr<DeviceLayer> layer);

}  // namespace velmora::audio_dev
