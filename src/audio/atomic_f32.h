// A 32-bit float shared between an audio thread and the command thread, kept as its bits in a 32-bit
// atomic. Relaxed: meters and gains need no ordering with anything else.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

namespace velmora {

class AtomicF32 {
  public:
    explicit AtomicF32(float v = 0.0f) : bits_(std::bit_cast<uint32_t>(v)) {}
    float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
    void store(float v) { bits_.store(std::bit_cast<uint32_t>(v), std::memory_order_relaxed); }

  private:
    std::atomic<uint32_t> bits_;
};

}  // namespace velmora
