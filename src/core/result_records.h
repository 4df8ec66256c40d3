// Records the commands answer, each written as one compact JSON object with its keys in this order.
// Records owned by a subsystem (AudioDevice, MixerSource, ChainStatus, ...) are written by that subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace velmora {

struct Levels {
    float l = 0;
    float r = 0;
    bool running = false;
};

struct AppInfo {
    std::string name;
    std::string version;
    std::string build_mode;
};

struct PingResult {
    std::string echo;  // `ok` is always true
};

struct StartEncoderResult {
    std::string output_path;
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    uint32_t bitrate_kbps = 0;
};

struct EncoderStatus {
    bool running = false;
    uint64_t bytes_written = 0;
    std::optional<std::string> output_path;
    std::optional<std::string> error;  // why the encoder ended by itself; the key is left out without one
};

struct StartStreamResult {
    std::string protocol;
    uint32_t bitrate_kbps = 0;
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    std::string listen_hint;
};

struct StreamStatus {
    bool running = false;
    bool connected = false;
    uint64_t bytes_sent = 0;
    std::optional<std::string> protocol;
};

struct MetadataUpdateResult {
    std::string status;
};

struct MainCaptureExclude {
    std::optional<uint32_t> pid;
    std::optional<std::string> name;
};

struct VdjPushStatus {
    bool active = false;
    std::optional<uint64_t> last_push_ago_secs;
};

struct UpdateStatus {
    // "dev_mode", "no_feed", "error", "up_to_date", "update_available", or "busy" while another copy of
    // the program installs an update
    std::string status;
    std::string current_version;
    std::optional<std::string> available_version;
    std::optional<std::string> release_notes;
    std::optional<std::string> error;
};

json::Value to_json(const Levels& r);
json::Value to_json(const AppInfo& r);
json::Value to_json(const PingResult& r);
json::Value to_json(const StartEncoderResult& r);
json::Value to_json(const EncoderStatus& r);
json::Value to_json(const StartStreamResult& r);
json::Value to_json(const StreamStatus& r);
json::Value to_json(const MetadataUpdateResult& r);
json::Value to_json(const MainCaptureExclude& r);
json::Value to_json(const VdjPushStatus& r);
json::Value to_json(const UpdateStatus& r);

// {"ok":true,"<key>":<value>} for results that wrap one record (StartCaptureResult).
json::Value ok_with(std::string key, json::Value value);

}  // namespace velmora
