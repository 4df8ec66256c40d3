// The argument records of the commands, and the input readers the command table uses for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/command_table.h"

namespace velmora {

struct StartStreamArgs {
    std::string protocol;
    std::string server_url;
    std::string mount;
    std::string source_password;
    uint32_t bitrate = 0;
    std::optional<std::string> station_name;
    std::optional<std::string> genre;
    uint32_t reconnect_delay_secs = 3;
    std::optional<std::string> api_key;
    std::optional<uint32_t> shoutcast_sid;
};

struct StartEncoderArgs {
    uint32_t bitrate = 0;
};

struct UpdateMetadataArgs {
    std::string server_url;
    std::string mount;
    std::string source_password;
    std::string song;
    std::string protocol;
};

struct UpdateVst3SettingsArgs {
    std::vector<std::string> custom_scan_paths;
};

struct LoadSlotArgs {
    uint32_t slot = 0;
    std::string bundle_path;
    std::string cid_hex;
    std::string name;
    std::string vendor;
};

struct SlotIndexArgs {
    uint32_t slot = 0;
};

struct SlotWetArgs {
    uint32_t slot = 0;
    float wet = 0;
};

struct SlotBypassArgs {
    uint32_t slot = 0;
    bool bypass = false;
};

struct PresetNameArgs {
    std::string name;
};

struct AddSourceArgs {
    std::string device_id;
};

struct SourceIdArgs {
    std::string id;
};

struct SourceGainArgs {
    std::string id;
    float gain = 0;
};

struct SourceBoolArgs {
    std::string id;
    bool value = false;
};

struct AddAppLoopbackArgs {
    uint32_t pid = 0;
    std::string name;
};

struct SetMainExcludeArgs {
    uint32_t pid = 0;
    std::string name;
};

// Input specs for the table. The key is fixed by the caller; the reader yields the typed record
// (std::any holding the struct), a std::string, or a std::optional<std::string>.
namespace input {
InputSpec none();
InputSpec string(std::string_view key);
InputSpec optional_string(std::string_view key);
template <typename Record>
InputSpec record(std::string_view key);
// A record read by its own subsystem's reader (StreamProfile, AppSettings, NowPlayingConfig).
InputSpec custom(std::string_view key, InputReader reader);
}  // namespace input

}  // namespace velmora
