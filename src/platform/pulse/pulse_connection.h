// One PulseAudio connection: a threaded main loop with its own thread and one context on it.
//
// Every wait is bounded: the callbacks signal a condition variable of our own and the waiting thread
// never holds the loop lock while it waits, so a dead server costs a time-out, not a hang.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"

namespace velmora::pulse {

inline constexpr std::chrono::milliseconds kWaitLimit{3000};

// Wakes a waiting thread from a loop callback.
class Signal {
  public:
    void notify();
    // Waits until `ready()` holds or the time is up; answers whether it holds.
    bool wait(const std::function<bool()>& ready, std::chrono::milliseconds limit = kWaitLimit);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

class Connection {
  public:
    // Starts the loop thread (named `thread_name`) and connects the context; fails with a text.
    static Result<std::unique_ptr<Connection>> open(const char* thread_name);
    ~Connection();  // disconnects, stops the loop thread and frees everything

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    Signal& signal() { return signal_; }
    bool usable() const { return state_.load() == PA_CONTEXT_READY; }
    // Text of the context's last error; call with the loop locked.
    std::string last_error() const;

    // Called (on the loop thread, loop locked) when the context fails after it was ready.
    void on_context_failure(std::function<void(const std::string&)> handler);

    // Runs `start` with the loop locked; it answers a pa_operation whose callback marks `done`.
    // Waits for `done` within the limit; on time-out the operation is cancelled (its callback will
    // not run any more) and the call fails.
    Status run_operation(const std::function<pa_operation*()>& start, const std::atomic<bool>& done,
                         const char* what);

    class Lock {
      public:
        explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

  private:
    Connection() = default;
    static void context_state_cb(pa_context* c, void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool loop_running_ = false;
    Signal signal_;
    std::atomic<int> state_{PA_CONTEXT_UNCONNECTED};
    std::function<void(const std::string&)> failure_handler_;
};

}  // namespace velmora::pulse
