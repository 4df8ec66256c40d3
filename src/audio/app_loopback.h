// Capture of single applications' audio: activation of a process loopback and the capture thread
// "app-loopback-capture" that polls it and hands every packet to a block callback.
//
// A process loopback always delivers 48000 Hz, two channels, 32-bit float. Its owner creates it in
// two steps (activate, then spawn the thread), keeps only the stop flag and ends the capture by
// raising the flag; the thread then stops the client, logs and ends by itself, nobody joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include "audio/loopback_client.h"
#include "common/result.h"

namespace velmora {

inline constexpr std::string_view kAppLoopbackThread = "app-loopback-capture";
inline constexpr std::string_view kAppLoopbackLog = "velmora_studio_lib::app_loopback";
inline constexpr uint32_t kAppLoopbackRate = 48000;
inline constexpr uint16_t kAppLoopbackChannels = 2;

using StopFlag = std::shared_ptr<std::atomic<bool>>;
// Called with interleaved stereo samples, valid only during the call.
using LoopbackCallback = std::function<void(std::span<const float>)>;

// Opens the loopback of the process tree of `pid` on the calling thread; every wait is bounded.
Result<std::unique_ptr<LoopbackClient>> activate_process_loopback(uint32_t pid, LoopbackMode mode);

// Starts the thread "app-loopback-capture" running app_loopback_capture_loop. Fails only when the
// system refuses a new thread.
Result<std::thread> spawn_app_loopback_capture(std::unique_ptr<LoopbackClient> client, StopFlag stop,
                                               LoopbackCallback callback);

// The thread body: starts the client and passes packets to the callback until the flag is raised.
void app_loopback_capture_loop(std::unique_ptr<LoopbackClient> client, StopFlag stop,
                               LoopbackCallback callback);

}  // namespace velmora
