// A chain slot's plug-in: a lock around an optional BridgePlugin, shared by the slot, the chain
// worker (for every block), the editor thread and the commands.
//
// The lock is only ever held to process a block (chain worker) or to move a plug-in in or out or
// look at it (everyone else). Plug-in code other than processing runs on the editor thread without
// the lock: a plug-in is destroyed only there, so a handle read under the lock stays valid for the
// editor thread's command that read it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vst3/bridge/bridge_plugin.h"

namespace velmora {

struct LockedPlugin {
    std::mutex mutex;
    std::optional<vst3::BridgePlugin> plugin;
};

using PluginHolder = std::shared_ptr<LockedPlugin>;

// Moves the plug-in out of the holder (none when empty).
inline std::optional<vst3::BridgePlugin> take_plugin(LockedPlugin& holder) {
    std::lock_guard lock(holder.mutex);
    return std::exchange(holder.plugin, std::nullopt);
}

}  // namespace velmora
