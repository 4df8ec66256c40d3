#include "vst3/bridge/output_values.h"

namespace velmora::vst3 {

// Open addressing from a hash of the id: a handful of meters find their slot at the first probe.
void OutputValues::publish(uint32_t id, double value) {
    const size_t start = (id * 2654435761u) % kCapacity;
    for (size_t probe = 0; probe < kCapacity; ++probe) {
        Slot& slot = slots_[(start + probe) % kCapacity];
        if (!slot.used.load(std::memory_order_relaxed)) {
            // Only this thread claims slots, so a free slot stays free until it is claimed here.
            slot.id = id;
            slot.value.store(value, std::memory_order_relaxed);
            slot.fresh.store(true, std::memory_order_relaxed);
            slot.used.store(true, std::memory_order_release);
            used_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (slot.id != id) continue;
        slot.value.store(value, std::memory_order_relaxed);
        slot.fresh.store(true, std::memory_order_release);
        return;
    }
}

}  // namespace velmora::vst3
