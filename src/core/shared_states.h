// The nine shared states every command works on. Each subsystem defines its own state type; the core
// only holds shares of them. A state that is not registered (null) makes the dispatcher refuse the
// commands that name it, so tools and tests can build only what they need.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace velmora {

struct AudioState;       // audio/   main capture, peaks, rate and channels
struct EncoderHandle;    // audio/   a running encoder
struct StreamHandle;     // streaming/ a running stream
struct ProfileState;     // core/    configuration store
struct Vst3State;        // vst3/    plug-in cache and scan settings
struct PluginWorker;     // vst3/    chain worker
struct GuiThread;        // vst3/    editor thread
struct MixerState;       // audio/   additional sources
struct NowPlayingState;  // streaming/ now playing and live title target

// At most one running encoder. Lock order: StreamSlot before EncoderSlot.
struct EncoderSlot {
    std::mutex mutex;
    std::unique_ptr<EncoderHandle> handle;
};

// At most one running stream.
struct StreamSlot {
    std::mutex mutex;
    std::unique_ptr<StreamHandle> handle;
};

enum class StateId { Audio, Encoder, Stream, Profile, Vst3, Worker, Gui, Mixer, NowPlaying };

struct SharedStates {
    std::shared_ptr<AudioState> audio;
    std::shared_ptr<EncoderSlot> encoder;
    std::shared_ptr<StreamSlot> stream;
    std::shared_ptr<ProfileState> profiles;
    std::shared_ptr<Vst3State> vst3;
    std::shared_ptr<PluginWorker> worker;
    std::shared_ptr<GuiThread> gui;
    std::shared_ptr<MixerState> mixer;
    std::shared_ptr<NowPlayingState> now_playing;

    bool has(StateId id) const;
};

}  // namespace velmora
