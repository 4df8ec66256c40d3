/*
 * Opens a PulseAudio context on its own loop thread and turns asynchronous operations into calls
 * that return a result. Loop callbacks record their outcome in an atomic and then notify the
 * shared Signal; a caller takes the loop lock to start an operation, lets it go, waits on the
 * Signal and locks again to clean up. Losing a context that was ready also runs the registered
 * failure handler.
 */
#include "platform/pulse/pulse_connection.h"

#include <fmt/format.h>

namespace velmora::pulse {

// The empty locked block closes a gap: a waiter that has just found its condition false holds
// mutex_ until it sleeps, so the notification cannot fall in between and be lost.
void Signal::notify() {
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
}

bool Signal::wait(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, ready);
}

Result<std::unique_ptr<Connection>> Connection::open(const char* thread_name) {
    std::unique_ptr<Connection> c(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return err("PulseAudio: main loop cannot be created");
    pa_threaded_mainloop_set_name(c->loop_, thread_name);

    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Velmora Studio");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "velmora-studio");
    c->context_ =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), "Velmora Studio", props);
    pa_proplist_free(props);
    if (!c->context_) return err("PulseAudio: context cannot be created");
    pa_context_set_state_callback(c->context_, &Connection::context_state_cb, c.get());

    if (pa_threaded_mainloop_start(c->loop_) < 0) return err("PulseAudio: main loop thread cannot start");
    c->loop_running_ = true;
    {
        Lock lock(*c);
        // No autospawn: the program works with the sound server of the session or not at all.
        if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return err(fmt::format("PulseAudio: {}", c->last_error()));
    }
    bool settled = c->signal_.wait([&] {
        int s = c->state_.load();
        return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
    });
    if (!settled) return err("PulseAudio: connection timed out");
    if (c->state_.load() != PA_CONTEXT_READY) {
        Lock lock(*c);
        return err(fmt::format("PulseAudio: {}", c->last_error()));
    }
    return c;
}

void Connection::context_state_cb(pa_context* ctx, void* self_ptr) {
    auto* self = static_cast<Connection*>(self_ptr);
    int previous = self->state_.exchange(pa_context_get_state(ctx));
    int now = self->state_.load();
    if (previous == PA_CONTEXT_READY && (now == PA_CONTEXT_FAILED || now == PA_CONTEXT_TERMINATED) &&
        self->failure_handler_) {
        self->failure_handler_(self->last_error());
    }
    self->signal_.notify();
}

// The lock keeps the loop thread out: once this returns, the former handler is not running and
// will not run again, which the stream's destructor relies on when it passes nullptr.
void Connection::on_context_failure(std::function<void(const std::string&)> handler) {
    Lock lock(*this);
    failure_handler_ = std::move(handler);
}

std::string Connection::last_error() const { return pa_strerror(pa_context_errno(context_)); }

// Must not be called with the loop locked or from a loop callback: the operation's callback needs
// the loop thread free to run.
Status Connection::run_operation(const std::function<pa_operation*()>& start, const std::atomic<bool>& done,
                                 const char* what) {
    pa_operation* op;
    {
        Lock lock(*this);
        op = start();
        if (!op) return err(fmt::format("{}: {}", what, last_error()));
    }
    bool finished = signal_.wait([&] { return done.load() || !usable(); });
    Lock lock(*this);
    // A lost connection ends the wait too, so `finished` alone does not mean that the callback
    // ran; the error text then comes from the context.
    if (!finished || !done.load()) {
        // Cancelling under the lock guarantees the callback no longer touches the caller's data.
        pa_operation_cancel(op);
        pa_operation_unref(op);
        return err(fmt::format("{}: {}", what, finished ? last_error() : std::string("timed out")));
    }
    pa_operation_unref(op);
    return ok_status();
}

Connection::~Connection() {
    if (context_) {
        {
            Lock lock(*this);
            failure_handler_ = nullptr;
            // Disconnecting moves the context to the terminated state, which would otherwise call
            // back into this object during teardown.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        context_ = nullptr;
    }
    if (loop_) {
        // Stopping joins the loop thread, which needs the loop lock to finish, so the lock above
        // has to be released first.
        if (loop_running_) pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
}

}  // namespace velmora::pulse
