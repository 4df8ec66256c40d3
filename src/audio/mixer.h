// The mixer of additional sources: further devices captured on their own threads, queued in the
// main capture's layout and added, times their gain, into each main block.
//
// Sources must run at the main capture's sample rate (there is no resampling). A source keeps the
// main channel count of the moment it was added and queues that many samples per frame:
//   main stereo:   mono sources twice, stereo as is, wider sources their first two channels;
//   main mono:     one sample per frame, the mean of the first two channels of a wider source;
//   main > 2 ch:   the source's left and right on the first two channels, silence on the others.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/atomic_f32.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/pulse/device_layer.h"

namespace velmora {

inline constexpr std::string_view kMixerLog = "velmora_studio_lib::mixer";

enum class SourceKind { Loopback, Input, AppLoopback };
std::string_view source_kind_text(SourceKind kind);  // "loopback", "input", "app-loopback"

struct MixerSource {
    std::string id;         // device id, "::" and the milliseconds of adding
    std::string name;       // the device's name
    std::string device_id;  // the id passed in
    SourceKind kind = SourceKind::Input;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;

    // Queued samples in the main layout; taken only with try-locks by the two audio paths.
    std::mutex buffer_mutex;
    std::deque<float> buffer;

    std::mutex stream_mutex;  // commands only
    std::unique_ptr<audio_dev::CaptureStream> stream;
    std::mutex loopback_mutex;  // commands only
    std::shared_ptr<std::atomic<bool>> loopback_stop;

    AtomicF32 gain{1.0f};
    AtomicF32 peak_l, peak_r;  // decaying, after gain
    std::atomic<bool> muted{false};
    std::atomic<bool> solo{false};
};

// The snapshot the page sees.
struct SourceInfo {
    std::string id, name, device_id;
    SourceKind kind;
    uint32_t sample_rate;
    uint16_t channels;
    float gain;
    bool muted, solo;
    float peak_l, peak_r;
};
SourceInfo source_info(const MixerSource& s);
json::Value to_json(const SourceInfo& info);

struct MixerState {
    std::shared_ptr<audio_dev::DeviceLayer> layer;
    std::mutex sources_mutex;
    std::vector<std::shared_ptr<MixerSource>> sources;  // in the order they were added
    // The main capture's format, written at every start and never cleared (0: never started).
    std::atomic<uint32_t> main_sample_rate{0};
    std::atomic<uint16_t> main_channels{0};
};

// Milliseconds since 1970 for a new source id, one more than the last one handed out when the clock
// has not moved on, so two additions within one millisecond still get ids of their own.
uint64_t unique_id_millis();

std::shared_ptr<MixerState> create_mixer_state(std::shared_ptr<audio_dev::DeviceLayer> layer = nullptr);
void set_main_format(MixerState& mixer, uint32_t sample_rate, uint16_t channels);

Result<SourceInfo> add_device_source(MixerState& mixer, std::string_view device_id);
// Takes the source out under the list lock and releases its stream after unlocking, so the main
// capture never waits for the device layer.
Status remove_source(MixerState& mixer, std::string_view id);
std::vector<SourceInfo> list_sources(MixerState& mixer);
Status set_source_gain(MixerState& mixer, std::string_view id, float gain);  // limited to 0..4
Status set_source_solo(MixerState& mixer, std::string_view id, bool value);
Status set_source_muted(MixerState& mixer, std::string_view id, bool value);

// Adds the queued samples of every audible source into the main block (main capture thread).
void mix_sources_into(MixerState& mixer, std::span<float> block);
// Queues a source's float block in the main layout and updates its peaks (source capture thread).
void push_source_block(MixerSource& source, std::span<const float> block, uint16_t source_channels,
                       uint16_t main_channels);

}  // namespace velmora
