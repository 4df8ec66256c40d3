/*
 * Builds the chain's JSON status record. One pass over the slots holds slots_mutex throughout and
 * takes each holder's mutex inside it just long enough to copy the name and sample rate, the same
 * lock order the slot operations use.
 */
#include "vst3/chain/chain_status.h"

namespace velmora {

json::Value chain_status_snapshot(PluginWorker& worker) {
    WorkerShared& shared = *worker.shared;
    json::Array slots;
    json::Value sample_rate;  // of the lowest slot holding a plug-in, bypassed or not
    std::lock_guard lock(shared.slots_mutex);
    for (size_t i = 0; i < kChainSlots; ++i) {
        const ChainSlot& slot = shared.slots[i];
        json::Value name;
        {
            std::lock_guard holder_lock(slot.plugin->mutex);
            if (slot.plugin->plugin) {
                name = slot.plugin->plugin->name();
                // Set once and then kept: with plug-ins in slots 1 and 3, slot 1's rate is
                // reported.
                if (sample_rate.is_null()) sample_rate = slot.plugin->plugin->sample_rate();
            }
        }
        json::Object s;
        s.set("index", static_cast<unsigned>(i));
        // The name is null exactly when the slot holds no plug-in. This must come before the next
        // line, which moves the name away.
        s.set("plugin_loaded", !name.is_null());
        s.set("plugin_name", std::move(name));
        s.set("plugin_vendor", slot.vendor.empty() ? json::Value() : json::Value(slot.vendor));
        s.set("bypass", slot.bypass);
        s.set("wet", json::F32{slot.wet});
        s.set("process_count", static_cast<unsigned long long>(slot.process_count->load()));
        slots.push_back(std::move(s));
    }
    json::Object status;
    status.set("slots", std::move(slots));
    status.set("sample_rate", std::move(sample_rate));
    // Each counter is loaded on its own, so the three need not match one instant.
    status.set("chunks_in", static_cast<unsigned long long>(shared.chunks_in.load()));
    status.set("chunks_out", static_cast<unsigned long long>(shared.chunks_out.load()));
    status.set("chunks_dropped", static_cast<unsigned long long>(shared.chunks_dropped.load()));
    return status;
}

}  // namespace velmora
