// The latest value of each output parameter a plug-in reports (its meters: a level, a limiter's gain
// reduction), handed from the thread that processes blocks to the editor thread, which gives them to
// the plug-in's controller while its editor is open.
//
// One producer (publish, after each block) and one consumer (take). A fixed table of per-parameter
// slots of atomics: publishing never allocates, locks or waits. Values that arrive faster than the
// consumer takes them overwrite each other; only the latest counts for a meter. A parameter that
// finds the table full is not handed on.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velmora::vst3 {

class OutputValues {
  public:
    static constexpr size_t kCapacity = 128;

    // Producer: `value` is now the latest of parameter `id`.
    void publish(uint32_t id, double value);

    // Consumer: calls forward(id, value) for every parameter whose value changed since the last take.
    template <class Forward>
    void take(Forward forward) {
        for (Slot& slot : slots_) {
            if (!slot.used.load(std::memory_order_acquire)) continue;
            if (!slot.fresh.exchange(false, std::memory_order_acquire)) continue;
            forward(slot.id, slot.value.load(std::memory_order_relaxed));
        }
    }

    // Consumer: forgets the values not taken yet (those of a time nobody watched).
    void discard() {
        take([](uint32_t, double) {});
    }

    // True once any parameter was published.
    bool any() const { return used_.load(std::memory_order_relaxed) > 0; }

  private:
    struct Slot {
        // Set once by the producer, after `id`; the slot then belongs to `id` for good.
        std::atomic<bool> used{false};
        uint32_t id = 0;
        std::atomic<double> value{0};
        std::atomic<bool> fresh{false};
    };

    std::array<Slot, kCapacity> slots_{};
    std::atomic<size_t> used_{0};
};

}  // namespace velmora::vst3
