/*
 * Names sample formats for text output and holds the one device layer the process shares, created
 * on first request unless another was installed before.
 */
#include "platform/pulse/device_layer.h"

#include <mutex>

#include "platform/pulse/pulse_device_layer.h"

namespace velmora::audio_dev {

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
            return "I8";
        case SampleFormat::I16:
            return "I16";
        case SampleFormat::I32:
            return "I32";
        case SampleFormat::I64:
            return "I64";
        case SampleFormat::U8:
            return "U8";
        case SampleFormat::U16:
            return "U16";
        case SampleFormat::U32:
            return "U32";
        case SampleFormat::U64:
            return "U64";
        case SampleFormat::F32:
            return "F32";
        case SampleFormat::F64:
            return "F64";
    }
    return "?";
}

namespace {
// Held while the layer is created too, so two first callers cannot build two layers.
std::mutex layer_mutex;
std::shared_ptr<DeviceLayer> layer;
}  // namespace

std::shared_ptr<DeviceLayer> default_device_layer() {
    std::lock_guard lock(layer_mutex);
    if (!layer) layer = std::make_shared<pulse::PulseDeviceLayer>();
    return layer;
}

// Callers that already hold the previous layer keep it alive and go on using it. Installing null
// makes the next default_device_layer() create a PulseAudio layer.
void install_device_layer(std::shared_ptr<DeviceLayer> replacement) {
    std::lock_guard lock(layer_mutex);
    layer = std::move(replacement);
}

}  // namespace velmora::audio_dev
