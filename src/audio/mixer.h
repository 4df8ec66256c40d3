// The mixer of additional sources: further devices captured on their own threads, queued in the
// main capture's layout and added, times their gain, into each main block.
//
// Each source's queue is a ring with one writer (its capture thread) and one reader (the main
// capture's thread under the list lock): neither side locks, waits or allocates. The reader keeps a
// reserve of about 25 ms in the queue and follows the source's clock by dropping or repeating single
// frames (ReservePacer), so late blocks and clocks that drift apart leave neither holes nor jumps.
// When a source's capture thread comes later than its reserve covers (a busy machine), the main
// blocks wait for it, in order, instead of getting a hole: the source's next delivery releases them
// at once. A main block waits at most a quarter second; a source later than that gets its hole.
//
// Sources must run at the main capture's sample rate (there is no resampling). A source keeps the
// main channel count of the moment it was added and queues that many samples per frame:
//   main stereo:   mono sources twice, stereo as is, wider sources their first two channels;
//   main mono:     one sample per frame, the mean of the first two channels of a wider source;
//   main > 2 ch:   the source's left and right on the first two channels, silence on the others.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/atomic_f32.h"
#include "audio/held_blocks.h"
#include "audio/source_ring.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/pulse/device_layer.h"
#include "platform/pulse/reserve_pacer.h"

namespace velmora {

inline constexpr std::string_view kMixerLog = "velmora_studio_lib::mixer";

// A source's queue holds fewer than 192000 samples before a block is appended (2 s of stereo at
// 48 kHz); what does not fit is dropped.
inline constexpr size_t kSourceQueueLimit = 191999;

enum class SourceKind { Loopback, Input, AppLoopback };
std::string_view source_kind_text(SourceKind kind);  // "loopback", "input", "app-loopback"

struct MixerSource {
    std::string id;         // device id, "::" and the milliseconds of adding
    std::string name;       // the device's name
    std::string device_id;  // the id passed in
    SourceKind kind = SourceKind::Input;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;

    // Queued samples in the main layout of the moment the source was added (`layout` samples per
    // frame), written by the source's capture thread and read by the mixer.
    uint16_t layout = 2;
    SourceRing buffer{kSourceQueueLimit};
    pulse::ReservePacer pacer;  // the mixer's alone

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
    HeldBlocks held;  // main blocks waiting for a late source, under `sources_mutex`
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
// The main capture's way in: mixes its block and hands it to `pass_on`, after the blocks held before
// it; while an audible source has not delivered the frames a block needs, the block is held instead.
void mix_and_pass_on(MixerState& mixer, std::vector<float> block,
                     const std::function<void(std::vector<float>&&)>& pass_on);
// Queues a source's float block in the main layout and updates its peaks (source capture thread).
void push_source_block(MixerSource& source, std::span<const float> block, uint16_t source_channels,
                       uint16_t main_channels);
// The same for a device buffer of 32-bit float, signed or unsigned 16-bit samples, converted on the
// way without a block of its own.
void push_source_samples(MixerSource& source, const audio_dev::SampleView& samples, uint16_t source_channels,
                         uint16_t main_channels);
// A source made ready for a main capture of this rate and channel count.
std::shared_ptr<MixerSource> new_mixer_source(uint32_t main_rate, uint16_t main_channels);

}  // namespace velmora
