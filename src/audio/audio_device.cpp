/*
 * Builds the list of capture devices that is reported to the page, outputs first and then inputs.
 * Both directions run through the same routine, which a small table of texts and fallback values
 * adapts, and a device without a usable configuration is still listed.
 */
#include "audio/audio_device.h"

#include <fmt/format.h>

namespace velmora {

using audio_dev::Direction;

json::Value to_json(const AudioDevice& d) {
    json::Object o;
    o.set("id", d.id);
    o.set("name", d.name);
    o.set("kind", d.kind);
    o.set("is_default", d.is_default);
    o.set("channels", unsigned{d.channels});
    o.set("sample_rate", unsigned{d.sample_rate});
    return o;
}

namespace {

struct DirectionText {
    Direction dir;
    const char* id_prefix;
    const char* name_format;
    const char* kind;
    uint16_t fallback_channels;
};

void append_direction(audio_dev::DeviceLayer& layer, const DirectionText& t, std::vector<AudioDevice>& out) {
    std::optional<std::string> default_name;
    // Without a default device the name stays empty and no entry of this direction is marked as
    // default.
    if (auto def = layer.default_device(t.dir)) default_name = def->name;
    auto list = layer.devices(t.dir);
    if (!list) return;
    for (auto& d : *list) {
        std::string name = d.name.value_or("(unbekannt)");
        AudioDevice a;
        // An output called "Speakers" gets the id "out::Speakers" and the name "Speakers
        // [Loopback]"; the id is what start_main_capture later splits to find the device by name.
        a.id = fmt::format("{}{}", t.id_prefix, name);
        // The format comes from the table at run time, so fmt has to be told to skip its
        // compile-time check.
        a.name = fmt::format(fmt::runtime(t.name_format), name);
        a.kind = t.kind;
        a.is_default = d.name && default_name && *d.name == *default_name;
        a.channels = d.config ? d.config->channels : t.fallback_channels;
        a.sample_rate = d.config ? d.config->sample_rate : 44100;
        out.push_back(std::move(a));
    }
}

}  // namespace

std::vector<AudioDevice> list_audio_devices(audio_dev::DeviceLayer& layer) {
    std::vector<AudioDevice> out;
    append_direction(layer, {Direction::Output, "out::", "{} [Loopback]", "output", 2}, out);
    append_direction(layer, {Direction::Input, "in::", "{}", "input", 1}, out);
    return out;
}

}  // namespace velmora
