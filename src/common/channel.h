// The bounded channel that joins every pipeline stage (capture -> chain worker -> encoder -> stream).
//
// Many senders, one receiver. Producers on audio threads use try_send, which never waits for room:
// a full channel hands the value back as Full and the producer drops it. Consumers wait with a time-out
// so they can test their stop flag. Either side sees the other one go: the receiver learns that every
// sender is gone (Disconnected once the queue is drained), a sender learns that the receiver is gone.
//
// A channel made with a wake-up count above one lets values gather: a waiting receiver is woken only
// once that many are queued (or when its time-out ends, or the last sender goes), and then takes every
// queued value without waiting before it waits again. A stage that would otherwise wake per 10 ms
// block only to pass it on wakes once per few blocks; each value waits at most the receiver's
// time-out longer. With the count at one, every value wakes the receiver at once.
//
// A receiver that takes values with recv_periodic is not woken by them at all while they flow: it
// sleeps a fixed period and then takes what came meanwhile, so a sender on an audio thread never pays
// for waking it (a wake-up costs that thread more than the rest of its work). Only once a period
// brought nothing does the receiver ask to be woken by the next value.
//
// A stage that hands on a burst (everything it took at one wake-up) queues each value with try_queue,
// which wakes nobody, and then calls wake() once: the next stage wakes once per burst, whatever the
// burst's size and the channel's count.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

enum class SendStatus { Ok, Full, Disconnected };
enum class RecvStatus { Ok, Timeout, Disconnected };

namespace detail {

// First-in first-out storage that keeps its slots once grown: a channel in steady use allocates
// nothing per value (a deque would allocate and free a node every few values).
template <typename T>
class RingQueue {
  public:
    RingQueue() = default;
    RingQueue(RingQueue&& o) noexcept
        : slots_(std::move(o.slots_)), head_(std::exchange(o.head_, 0)), count_(std::exchange(o.count_, 0)) {}
    RingQueue& operator=(RingQueue&& o) noexcept {
        slots_ = std::move(o.slots_);
        head_ = std::exchange(o.head_, 0);
        count_ = std::exchange(o.count_, 0);
        return *this;
    }

    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    void push_back(T&& value) {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
        ++count_;
    }
    // Moves the first value out; the queue must not be empty.
    void pop_front(T& out) {
        std::optional<T>& slot = slots_[head_];
        out = std::move(*slot);
        slot.reset();
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }

  private:
    void grow() {
        std::vector<std::optional<T>> bigger(std::max<size_t>(8, slots_.size() * 2));
        for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
};

template <typename T>
struct ChannelCore {
    ChannelCore(size_t cap, size_t wake) : capacity(cap), wake_at(wake < 1 ? 1 : wake) {}
    std::mutex mutex;
    std::condition_variable readable;
    RingQueue<T> queue;
    const size_t capacity;
    const size_t wake_at;        // values queued before a waiting receiver is woken
    bool woken = false;          // wake(): take what is queued now, however few
    bool wake_on_value = false;  // an idle periodic receiver waits for the next value
    // Values recv_periodic took out of the queue and has not handed out yet: they still count against
    // the capacity.
    std::atomic<size_t> taken_out{0};
    size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& o) : core_(o.core_) { attach(); }
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~Sender() { detach(); }

    explicit operator bool() const { return core_ != nullptr; }

    // Never waits for room. On Full or Disconnected the value is left in `value` untouched.
    SendStatus try_send(T& value) {
        size_t queued = 0;
        bool wanted = false;
        const SendStatus status = push(value, queued, wanted);
        if (status == SendStatus::Ok && (queued >= core_->wake_at || wanted)) core_->readable.notify_one();
        return status;  // below the count: gathering
    }
    SendStatus try_send(T&& value) { return try_send(value); }

    // Like try_send, but never wakes the receiver: the sender calls wake() after the last value of
    // its burst.
    SendStatus try_queue(T& value) {
        size_t queued = 0;
        bool wanted = false;
        return push(value, queued, wanted);
    }
    SendStatus try_queue(T&& value) { return try_queue(value); }

    // Wakes the receiver to take every value queued now, however few. A receiver that is not waiting
    // returns from its next wait at once (with Timeout when nothing is queued by then).
    void wake() {
        if (!core_) return;
        {
            std::lock_guard lock(core_->mutex);
            core_->woken = true;
        }
        core_->readable.notify_one();
    }

    bool receiver_gone() const {
        if (!core_) return true;
        std::lock_guard lock(core_->mutex);
        return !core_->receiver_alive;
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity, size_t wake_at);

    // Queues the value unless the channel is full or its receiver gone; `queued` is the count after,
    // `wanted` whether an idle periodic receiver waits for this value.
    SendStatus push(T& value, size_t& queued, bool& wanted) {
        if (!core_) return SendStatus::Disconnected;
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive) return SendStatus::Disconnected;
        if (core_->queue.size() + core_->taken_out.load() >= core_->capacity) return SendStatus::Full;
        core_->queue.push_back(std::move(value));
        queued = core_->queue.size();
        wanted = std::exchange(core_->wake_on_value, false);
        return SendStatus::Ok;
    }

    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
    void attach() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    void detach() {
        if (!core_) return;
        bool last;
        {
            std::lock_guard lock(core_->mutex);
            last = --core_->senders == 0;
        }
        if (last) core_->readable.notify_all();
        core_.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept
        : core_(std::move(o.core_)),
          draining_(o.draining_),
          gathered_(o.gathered_),
          batch_(std::move(o.batch_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            core_ = std::move(o.core_);
            draining_ = o.draining_;
            gathered_ = o.gathered_;
            batch_ = std::move(o.batch_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    explicit operator bool() const { return core_ != nullptr; }

    // Waits up to `timeout` for a value (for the channel's wake-up count of values or a wake(), see
    // above); at the end of the time-out it takes what is queued. Disconnected only once the queue is
    // empty and no sender is left.
    template <typename Rep, typename Period>
    RecvStatus recv_timeout(T& out, std::chrono::duration<Rep, Period> timeout) {
        if (!core_) return RecvStatus::Disconnected;
        if (take_batched(out)) return RecvStatus::Ok;
        std::unique_lock lock(core_->mutex);
        const size_t wanted = values_to_wait_for();
        core_->readable.wait_for(lock, timeout, [&] {
            return core_->queue.size() >= wanted || core_->senders == 0 || core_->woken;
        });
        core_->woken = false;
        return take(out, !core_->queue.empty() || core_->senders == 0);
    }

    // Takes the values left from the last wake-up at once. Otherwise, when that wake-up brought values,
    // sleeps `period` while the next ones gather (woken early only by wake() or the last sender going)
    // and takes what came; when it brought nothing, or the period brings nothing, waits up to
    // `idle_wait` for the next value, which wakes it. Senders' values never wake it while they flow,
    // so the channel's count should be out of reach (kNeverByCount). Everything queued is taken out
    // under one lock, so senders hardly ever find the lock held.
    RecvStatus recv_periodic(T& out, std::chrono::milliseconds period, std::chrono::milliseconds idle_wait) {
        if (!core_) return RecvStatus::Disconnected;
        if (take_batched(out)) return RecvStatus::Ok;
        std::unique_lock lock(core_->mutex);
        auto ended = [&] { return core_->woken || core_->senders == 0; };
        if (gathered_) core_->readable.wait_for(lock, period, ended);
        if (core_->queue.empty() && !ended()) {
            core_->wake_on_value = true;
            core_->readable.wait_for(lock, idle_wait, [&] { return !core_->queue.empty() || ended(); });
            core_->wake_on_value = false;
        }
        core_->woken = false;
        gathered_ = !core_->queue.empty();
        if (!gathered_) return core_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout;
        std::swap(batch_, core_->queue);
        core_->taken_out = batch_.size();
        lock.unlock();
        take_batched(out);
        return RecvStatus::Ok;
    }

    // Waits without a time-out. Only for channels whose wake-up count is one: values fewer than the
    // count would wait for ever.
    RecvStatus recv(T& out) {
        if (!core_) return RecvStatus::Disconnected;
        if (take_batched(out)) return RecvStatus::Ok;
        std::unique_lock lock(core_->mutex);
        core_->readable.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return take(out, true);
    }

    RecvStatus try_recv(T& out) {
        if (!core_) return RecvStatus::Disconnected;
        if (take_batched(out)) return RecvStatus::Ok;
        std::unique_lock lock(core_->mutex);
        if (core_->queue.empty()) draining_ = false;  // the last wake-up's values are all taken
        return take(out, !core_->queue.empty() || core_->senders == 0);
    }

    size_t len() const {
        if (!core_) return 0;
        std::lock_guard lock(core_->mutex);
        return core_->queue.size() + batch_.size();
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity, size_t wake_at);

    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

    // Called with the lock held. While values are left from the last wake-up they are taken at once;
    // an empty queue starts gathering again.
    size_t values_to_wait_for() {
        if (core_->queue.empty()) draining_ = false;
        return draining_ ? 1 : core_->wake_at;
    }

    // A value of what recv_periodic took out last, without locking.
    bool take_batched(T& out) {
        if (batch_.empty()) return false;
        batch_.pop_front(out);
        --core_->taken_out;
        return true;
    }

    RecvStatus take(T& out, bool ready) {
        if (!ready) return RecvStatus::Timeout;
        if (core_->queue.empty()) return RecvStatus::Disconnected;
        core_->queue.pop_front(out);
        draining_ = true;
        return RecvStatus::Ok;
    }

    void close() {
        if (!core_) return;
        detail::RingQueue<T> left;  // destroyed outside the lock
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            std::swap(left, core_->queue);
        }
        core_.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
    bool draining_ = false;       // values of the last wake-up may still be queued
    bool gathered_ = false;       // recv_periodic: the last wake-up brought values
    detail::RingQueue<T> batch_;  // recv_periodic: what it took out of the queue and has not handed out
};

// `wake_at`: values queued before a waiting receiver is woken (see above); 1 wakes it for every value.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity, size_t wake_at) {
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity, wake_at);
    return {Sender<T>(core), Receiver<T>(core)};
}

// A wake-up count no queue reaches: for channels read with recv_periodic.
inline constexpr size_t kNeverByCount = std::numeric_limits<size_t>::max();

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
    return make_channel<T>(capacity, 1);
}

}  // namespace velmora
