/*
 * Reads and changes the chain's slots under slots_mutex, with the plug-in itself behind its
 * holder's mutex. Where both are needed, slots_mutex is taken first; the opposite order could
 * deadlock. Installing and unloading swap the plug-in through replace and pass the displaced one
 * to dispose, while store_loaded_plugin gives it back to its caller. Either way it leaves the slot
 * under the locks but is destroyed after replace has released them.
 */
#include "vst3/chain/chain_slots.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace velmora {

namespace {

Status slot_out_of_range(uint32_t slot) {
    return err(fmt::format("Slot-Index {} außerhalb 0..{}", slot, kChainSlots));
}

void dispose(WorkerShared& shared, std::optional<vst3::BridgePlugin> plugin) {
    if (!plugin) return;
    PluginDisposal disposal;
    {
        std::lock_guard lock(shared.disposal_mutex);
        // Copied under the lock and called after it is released, so a slow disposal does not hold
        // up set_plugin_disposal, and one that calls it does not deadlock.
        disposal = shared.disposal;
    }
    if (disposal) disposal(std::move(*plugin));
    // Without a disposal the plug-in is destroyed here, on the calling thread.
}

// Puts `plugin` (none: empty the slot) into the slot with its identity; answers what it displaced.
std::optional<vst3::BridgePlugin> replace(WorkerShared& shared, uint32_t slot,
                                          std::optional<vst3::BridgePlugin> plugin, SlotIdentity identity,
                                          bool reset_count) {
    // Held across both the swap and the identity texts, so a reader holding this lock never sees a
    // new plug-in beside the old one's identity.
    std::lock_guard slots_lock(shared.slots_mutex);
    ChainSlot& s = shared.slots[slot];
    std::optional<vst3::BridgePlugin> displaced;
    {
        std::lock_guard holder_lock(s.plugin->mutex);
        // Only the holder's content changes, not the holder, so references given out by
        // slot_plugin see the new plug-in.
        displaced = std::exchange(s.plugin->plugin, std::move(plugin));
    }
    s.vendor = std::move(identity.vendor);
    s.bundle_path = std::move(identity.bundle_path);
    s.cid_hex = std::move(identity.cid_hex);
    // False only for store_loaded_plugin, whose loads keep the count running.
    if (reset_count) s.process_count->store(0);
    return displaced;
}

}  // namespace

Status unload_slot(PluginWorker& worker, uint32_t slot) {
    if (slot >= kChainSlots) return slot_out_of_range(slot);
    // The inner call returns first, so both locks are free again before the plug-in is disposed
    // of.
    dispose(*worker.shared, replace(*worker.shared, slot, std::nullopt, {}, true));
    return ok_status();
}

Status set_slot_wet(PluginWorker& worker, uint32_t slot, float wet) {
    if (slot >= kChainSlots) return slot_out_of_range(slot);
    // A NaN compares false both ways; it counts as fully dry rather than reaching the mix.
    const float clamped = wet > 0.0f ? std::min(wet, 1.0f) : 0.0f;
    std::lock_guard lock(worker.shared->slots_mutex);
    worker.shared->slots[slot].wet = clamped;
    return ok_status();
}

Status set_slot_bypass(PluginWorker& worker, uint32_t slot, bool bypass) {
    if (slot >= kChainSlots) return slot_out_of_range(slot);
    std::lock_guard lock(worker.shared->slots_mutex);
    worker.shared->slots[slot].bypass = bypass;
    return ok_status();
}

std::array<SlotSnapshot, kChainSlots> slot_snapshots(PluginWorker& worker) {
    std::array<SlotSnapshot, kChainSlots> out;
    std::lock_guard lock(worker.shared->slots_mutex);
    for (size_t i = 0; i < kChainSlots; ++i) {
        const ChainSlot& s = worker.shared->slots[i];
        out[i].bundle_path = s.bundle_path;
        out[i].cid_hex = s.cid_hex;
        out[i].vendor = s.vendor;
        out[i].bypass = s.bypass;
        out[i].wet = s.wet;
        // The name belongs to the plug-in, which can be taken out under the holder's lock alone,
        // so it is copied while that lock is held.
        std::lock_guard holder_lock(s.plugin->mutex);
        if (s.plugin->plugin) out[i].name = s.plugin->plugin->name();
    }
    return out;
}

Result<PluginHolder> slot_plugin(PluginWorker& worker, uint32_t slot) {
    if (slot >= kChainSlots) return err(slot_out_of_range(slot).error());
    std::lock_guard lock(worker.shared->slots_mutex);
    // The reference outlives the lock and stands for the slot, not for the plug-in in it now: the
    // caller must lock the holder and check that it still holds one.
    return worker.shared->slots[slot].plugin;
}

Status set_slot_info(PluginWorker& worker, uint32_t slot, SlotIdentity identity) {
    if (slot >= kChainSlots) return slot_out_of_range(slot);
    std::lock_guard lock(worker.shared->slots_mutex);
    ChainSlot& s = worker.shared->slots[slot];
    s.vendor = std::move(identity.vendor);
    s.bundle_path = std::move(identity.bundle_path);
    s.cid_hex = std::move(identity.cid_hex);
    return ok_status();
}

Status install_slot(PluginWorker& worker, uint32_t slot, vst3::BridgePlugin plugin, SlotIdentity identity) {
    if (slot >= kChainSlots) {
        dispose(*worker.shared, std::move(plugin));
        return slot_out_of_range(slot);
    }
    dispose(*worker.shared, replace(*worker.shared, slot, std::move(plugin), std::move(identity), true));
    return ok_status();
}

std::optional<vst3::BridgePlugin> store_loaded_plugin(WorkerShared& shared, uint32_t slot,
                                                      vst3::BridgePlugin plugin, SlotIdentity identity) {
    // The refused plug-in comes back as if displaced, so the caller destroys it in the same way.
    if (slot >= kChainSlots) return plugin;
    return replace(shared, slot, std::move(plugin), std::move(identity), false);
}

void set_plugin_disposal(PluginWorker& worker, PluginDisposal disposal) {
    // A dispose call that has already copied the previous disposal still uses that one.
    std::lock_guard lock(worker.shared->disposal_mutex);
    worker.shared->disposal = std::move(disposal);
}

}  // namespace velmora
