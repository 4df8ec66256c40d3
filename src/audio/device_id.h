// Device ids ("in::Name", "out::Name") and finding the device an id names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/pulse/device_layer.h"

namespace velmora {

struct DeviceId {
    std::string kind;  // before the first "::"
    std::string name;  // after it; may itself contain "::"
};

// Splits at the first "::"; absent when the id holds none.
std::optional<DeviceId> split_device_id(std::string_view id);

// "in" and "out" name a direction; any other kind part none.
std::optional<audio_dev::Direction> direction_of(std::string_view kind);

struct DeviceLookup {
    enum class Outcome { Found, EnumerationFailed, NotFound } outcome;
    audio_dev::DeviceInfo device;  // Found
    std::string error;             // EnumerationFailed: the layer's text
};

// The first device of that direction whose name equals `name` byte for byte; devices whose name
// cannot be read are passed over.
DeviceLookup find_device(audio_dev::DeviceLayer& layer, audio_dev::Direction dir, std::string_view name);

}  // namespace velmora
