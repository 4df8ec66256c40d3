/*
 * Parses device ids and looks names up in a fresh device list, keeping a failed listing distinct
 * from a missing device.
 */
#include "audio/device_id.h"

namespace velmora {

std::optional<DeviceId> split_device_id(std::string_view id) {
    size_t at = id.find("::");
    if (at == std::string_view::npos) return std::nullopt;
    // Skips both colons: "out::A::B" gives kind "out" and name "A::B", while "::A" gives an empty
    // kind.
    return DeviceId{std::string(id.substr(0, at)), std::string(id.substr(at + 2))};
}

std::optional<audio_dev::Direction> direction_of(std::string_view kind) {
    if (kind == "in") return audio_dev::Direction::Input;
    if (kind == "out") return audio_dev::Direction::Output;
    return std::nullopt;
}

DeviceLookup find_device(audio_dev::DeviceLayer& layer, audio_dev::Direction dir, std::string_view name) {
    auto list = layer.devices(dir);
    if (!list) return {DeviceLookup::Outcome::EnumerationFailed, {}, list.error()};
    for (auto& d : *list)
        if (d.name && *d.name == name) return {DeviceLookup::Outcome::Found, d, {}};
    return {DeviceLookup::Outcome::NotFound, {}, {}};
}

}  // namespace velmora
