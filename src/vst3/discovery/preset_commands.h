// The chain preset commands and the automatic restore: saving the current chain as a named preset or
// as the restore file, listing and deleting presets, and rebuilding the chain from either. Plug-ins are
// loaded and their states read and restored on the editor thread, where every plug-in call but
// processing runs; the slots are filled through the chain worker's slot operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "vst3/discovery/chain_preset.h"

namespace velmora {

struct PluginWorker;
struct GuiThread;

namespace vst3 {

// How long a command waits for the editor thread to load a plug-in or read or restore its state.
inline constexpr std::chrono::seconds kPresetPluginTimeout{20};

// What the restoring commands need to know of the main capture.
struct CaptureInfo {
    bool running = false;
    uint32_t sample_rate = 0;  // 0 until a capture set it
};

// The current chain as a preset: four entries, each plug-in's state read on the editor thread.
ChainPreset build_chain_preset(PluginWorker& worker, GuiThread& gui, std::string_view name);

json::Value chain_list_presets();
Result<json::Value> chain_save_preset(PluginWorker& worker, GuiThread& gui, const std::string& name);
// Answers the chain status.
Result<json::Value> chain_load_preset(const CaptureInfo& capture, PluginWorker& worker, GuiThread& gui,
                                      const std::string& name);
Result<json::Value> chain_delete_preset(const std::string& name);
Result<json::Value> chain_auto_save(PluginWorker& worker, GuiThread& gui);
// Answers the names of the restored plug-ins in slot order.
Result<json::Value> chain_auto_restore(const CaptureInfo& capture, PluginWorker& worker, GuiThread& gui);

}  // namespace vst3
}  // namespace velmora
