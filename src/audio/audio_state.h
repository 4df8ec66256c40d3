// The main capture: the one source that feeds the effect chain, the encoder and the stream.
//
// AudioState lives for the whole process. The capture callback runs on the device layer's capture
// thread; it converts the block, stores the peaks, mixes the additional sources in and offers the
// block to the chain worker without waiting. Every field that changes after construction is an
// atomic or has a lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/atomic_f32.h"
#include "audio/audio_device.h"
#include "common/audio_block.h"
#include "common/channel.h"
#include "common/result.h"
#include "platform/pulse/device_layer.h"

namespace velmora {

struct MixerState;

// Where a running capture sends its blocks. Each capture gets its own slot; AudioState keeps a second
// reference to the newest so the chain input can be changed under a running capture.
struct LiveSlot {
    std::mutex mutex;
    Sender<AudioBlock> sender;  // empty: blocks are dropped
};

struct AudioState {
    std::shared_ptr<audio_dev::DeviceLayer> layer;

    std::shared_ptr<AtomicF32> peak_l = std::make_shared<AtomicF32>();
    std::shared_ptr<AtomicF32> peak_r = std::make_shared<AtomicF32>();

    std::mutex stream_mutex;
    std::unique_ptr<audio_dev::CaptureStream> stream;

    std::mutex chain_input_mutex;
    Sender<AudioBlock> chain_input;

    std::mutex live_slot_mutex;
    std::shared_ptr<LiveSlot> live_slot;

    std::mutex mixer_mutex;
    std::shared_ptr<MixerState> mixer;

    // The excluded application: present pid = exclude mode on for the next capture of an output.
    std::mutex exclude_name_mutex;
    std::optional<std::string> exclude_name;
    std::mutex exclude_stop_mutex;
    std::shared_ptr<std::atomic<bool>> exclude_stop_flag;  // stop flag of a running exclude capture
    std::mutex exclude_pid_mutex;
    std::optional<uint32_t> exclude_pid;

    std::atomic<uint32_t> sample_rate{0};  // of the last started capture
    std::atomic<uint32_t> channels{0};
};

// A new state on the process's device layer (or the one given).
std::shared_ptr<AudioState> create_audio_state(std::shared_ptr<audio_dev::DeviceLayer> layer = nullptr);
void attach_mixer(AudioState& state, std::shared_ptr<MixerState> mixer);
// Stores the chain input and hands a copy to the running capture's live slot.
void set_chain_input(AudioState& state, Sender<AudioBlock> sender);
bool is_capture_running(AudioState& state);

// Opens the device the id names ("in::Name" / "out::Name") and replaces the running capture with it.
// On failure the capture that ran before goes on and nothing in the state changes.
Result<AudioDevice> start_main_capture(AudioState& state, std::string_view device_id);
// Takes the exclude-mode capture's flag out and raises it; its thread ends by itself. Answers whether
// there was one.
bool end_exclude_capture(AudioState& state);
// Ends the main capture (either mode) and sets both peaks to 0. Harmless when nothing runs.
void stop_main_capture(AudioState& state);

// The capture callback's state: copies of the references it works with.
struct CaptureTarget {
    std::shared_ptr<AtomicF32> peak_l, peak_r;
    std::shared_ptr<LiveSlot> live;
    std::shared_ptr<MixerState> mixer;  // may be null
    uint16_t channels = 2;
};

// The target of a capture about to start: a live slot of its own that feeds the chain input, and
// the mixer as they are now.
CaptureTarget new_capture_target(AudioState& state, uint16_t channels);

// One captured block: convert, store peaks, mix sources in, offer to the chain. Never waits on the
// capture's own state; the mixer's source list is the one lock it may wait for.
void on_capture_block(const CaptureTarget& target, const audio_dev::SampleView& view);
void on_capture_error(const std::string& error);

}  // namespace velmora
