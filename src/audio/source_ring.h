// The queue between one additional source's capture thread (the only writer) and the main capture's
// thread (the only reader): a fixed ring of float samples with a read and a write count, so that
// neither side ever locks, waits or allocates.
//
// The writer fills slots beyond the write count and publishes them in one step; the reader reads
// slots between the two counts and frees them in one step. Serialising the readers is the caller's
// business (the mixer reads only under its source-list lock).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>

namespace velmora {

class SourceRing {
  public:
    // Room for `limit` samples (rounded up to a power of two inside; at most `limit` are ever held).
    explicit SourceRing(size_t limit);

    size_t limit() const { return limit_; }

    // Writer side.
    size_t free_space() const {
        return limit_ - (written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
    }
    // Slots are written relative to the write count read once per block (`back`).
    size_t back() const { return written_.load(std::memory_order_relaxed); }
    void put(size_t back, size_t offset, float value) { slots_[(back + offset) & mask_] = value; }
    void publish(size_t count) {
        written_.store(written_.load(std::memory_order_relaxed) + count, std::memory_order_release);
    }

    // Reader side: a view of the readable samples, then how many of them are done with.
    struct View {
        const float* slots;
        size_t mask;
        size_t front;
        size_t size;
        float operator[](size_t offset) const { return slots[(front + offset) & mask]; }
        // Calls `f(samples, at, count)` for the `count` samples from `offset` on, in at most two
        // contiguous pieces (the second where the ring wraps); `at` counts from `offset`.
        template <typename F>
        void pieces(size_t offset, size_t count, F f) const {
            const size_t start = (front + offset) & mask;
            const size_t head = std::min(count, mask + 1 - start);
            if (head > 0) f(slots + start, size_t{0}, head);
            if (head < count) f(slots, head, count - head);
        }
    };
    View readable() const {
        const size_t front = read_.load(std::memory_order_relaxed);
        return View{slots_.get(), mask_, front, written_.load(std::memory_order_acquire) - front};
    }
    void consume(size_t count) {
        read_.store(read_.load(std::memory_order_relaxed) + count, std::memory_order_release);
    }

  private:
    size_t limit_;
    size_t mask_;
    std::unique_ptr<float[]> slots_;
    alignas(64) std::atomic<size_t> written_{0};
    alignas(64) std::atomic<size_t> read_{0};
};

}  // namespace velmora
