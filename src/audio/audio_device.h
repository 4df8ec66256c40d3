// The capture devices as the commands report them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/pulse/device_layer.h"

namespace velmora {

struct AudioDevice {
    std::string id;    // "in::Name" or "out::Name"
    std::string name;  // display name
    std::string kind;  // "output"/"input" in the list; the id's kind part in a capture's answer
    bool is_default = false;
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
};

json::Value to_json(const AudioDevice& d);

// Every output device (as loopback) and then every input device, each in the layer's order. Never
// fails: a direction that cannot be enumerated contributes nothing.
std::vector<AudioDevice> list_audio_devices(audio_dev::DeviceLayer& layer);

}  // namespace velmora
