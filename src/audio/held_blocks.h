// Main blocks that wait for a late source: a fixed number of slots in arrival order, so that holding
// and releasing a block moves it without allocating on the capture thread.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace velmora {

class HeldBlocks {
  public:
    static constexpr size_t kSlots = 64;

    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == kSlots; }
    size_t samples() const { return samples_; }  // of all held blocks together

    void push(std::vector<float> block) {
        samples_ += block.size();
        slots_[(first_ + count_++) % kSlots] = std::move(block);
    }
    std::vector<float>& front() { return slots_[first_]; }
    std::vector<float> pop() {
        std::vector<float> block = std::move(slots_[first_]);
        first_ = (first_ + 1) % kSlots;
        --count_;
        samples_ -= block.size();
        return block;
    }
    void clear() {
        while (!empty()) pop();
    }

  private:
    std::array<std::vector<float>, kSlots> slots_;
    size_t first_ = 0, count_ = 0, samples_ = 0;
};

}  // namespace velmora
