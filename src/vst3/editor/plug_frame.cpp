/*
 * Resizes the editor window at the view's request and keeps the handlers the view registers for
 * descriptors and timers. The plug-in enters through two static function tables, whose functions
 * find the frame again with owner_of. The loop side collects descriptors with add_poll_fds, bounds
 * its wait with next_timer_due, then hands results to on_fds_ready and fire_due_timers. Both sides
 * work on the same two lists without a lock, so they must run on one thread. Plug-in code may
 * re-enter the frame during a call, which is why the lists are settled before handlers are called
 * or released.
 */
#include "vst3/editor/plug_frame.h"

#include <X11/Xlib.h>

#include <algorithm>

#include "vst3/editor/xembedder.h"

namespace velmora::vst3 {
namespace {

// Drops every registration of `handler`; the references go only after the list is consistent again,
// since giving one up can call back into the frame.
template <class Entry>
v3_result remove_registration(std::vector<Entry>& entries, const void* handler) {
    // One call removes a handler from all its entries, so a handler registered for three
    // descriptors loses all three. An unknown handler yields V3_INVALID_ARG.
    std::vector<Entry> gone;
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->handler.get() == handler) {
            gone.push_back(std::move(*it));
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    return gone.empty() ? V3_INVALID_ARG : V3_OK;
}

}  // namespace

const v3_plugin_frame_cpp VelPlugFrame::kFrameTable{HostObject::kUnknown, {resize_view}};
const v3_run_loop_cpp VelPlugFrame::kRunLoopTable{
    HostObject::kUnknown,
    {register_event_handler, unregister_event_handler, register_timer, unregister_timer}};

VelPlugFrame::VelPlugFrame(Display* display, unsigned long window, XEmbedder* embedder)
    : display_(display), window_(window), embedder_(embedder) {}

// The frame and its run loop are two faces of one object, so a view can query the run loop from
// the frame pointer it was given.
Face* VelPlugFrame::find_face(const v3_tuid iid) {
    if (same_iid(iid, v3_funknown_iid) || same_iid(iid, v3_plugin_frame_iid)) return &frame_;
    if (same_iid(iid, v3_run_loop_iid)) return &run_loop_;
    return nullptr;
}

void VelPlugFrame::detach() {
    // A zero window makes later resize_view calls return V3_FALSE, as the plug-in may keep the
    // frame longer than the window lives.
    window_ = 0;
    embedder_ = nullptr;
    // Moved out first: giving up a handler can call back into this frame.
    auto fds = std::move(fds_);
    auto timers = std::move(timers_);
    fds_.clear();
    timers_.clear();
}

v3_result V3_API VelPlugFrame::resize_view(void* self, v3_plugin_view** view, v3_view_rect* rect) {
    auto* frame = owner_of<VelPlugFrame>(self);
    if (!frame->window_ || !rect) return V3_FALSE;
    // X rejects a window size of zero, hence the minimum of 1. A rect from 10,10 to 410,310 gives
    // 400 x 300, as only the differences count.
    const int width = std::max(1, rect->right - rect->left);
    const int height = std::max(1, rect->bottom - rect->top);
    XResizeWindow(frame->display_, frame->window_, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
    if (frame->embedder_) frame->embedder_->resize_clients(frame->window_, width, height);
    XFlush(frame->display_);
    // The view hears of its new size only after the resize requests have been flushed to the
    // server.
    if (view) (*reinterpret_cast<v3_plugin_view_cpp**>(view))->view.on_size(view, rect);
    return V3_OK;
}

v3_result V3_API VelPlugFrame::register_event_handler(void* self, v3_event_handler** handler, int fd) {
    if (!handler || fd < 0) return V3_INVALID_ARG;
    // The entry holds its own reference to the handler until it is unregistered or the frame
    // detached. The descriptor stays the plug-in's and is not closed here.
    owner_of<VelPlugFrame>(self)->fds_.push_back({ComPtr<v3_event_handler_cpp>::share(handler), fd});
    return V3_OK;
}

v3_result V3_API VelPlugFrame::unregister_event_handler(void* self, v3_event_handler** handler) {
    return remove_registration(owner_of<VelPlugFrame>(self)->fds_, handler);
}

v3_result V3_API VelPlugFrame::register_timer(void* self, v3_timer_handler** handler, uint64_t ms) {
    if (!handler) return V3_INVALID_ARG;
    // An interval of 0 becomes 1 ms; otherwise the timer would be due again at once and the loop
    // would never get to wait.
    const std::chrono::milliseconds interval(std::max<uint64_t>(ms, 1));
    owner_of<VelPlugFrame>(self)->timers_.push_back(
        {ComPtr<v3_timer_handler_cpp>::share(handler), interval, Clock::now() + interval});
    return V3_OK;
}

v3_result V3_API VelPlugFrame::unregister_timer(void* self, v3_timer_handler** handler) {
    return remove_registration(owner_of<VelPlugFrame>(self)->timers_, handler);
}

void VelPlugFrame::add_poll_fds(std::vector<pollfd>& fds) const {
    for (const auto& entry : fds_) fds.push_back({entry.fd, POLLIN, 0});
}

void VelPlugFrame::on_fds_ready(const std::vector<pollfd>& ready) {
    // Handlers may register or unregister while they run: call a copy.
    std::vector<FdEntry> due;
    for (const auto& entry : fds_) {
        for (const auto& p : ready) {
            // poll reports POLLHUP and POLLERR without being asked, and the handler must hear of
            // them too, or the loop would keep waking for nothing.
            if (p.fd == entry.fd && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
                // The copy holds a reference, so a handler that an earlier one unregisters stays
                // alive until its call.
                due.push_back(entry);
                break;
            }
        }
    }
    for (auto& entry : due) entry.handler->handler.on_fd_is_set(entry.handler.get(), entry.fd);
}

VelPlugFrame::Clock::time_point VelPlugFrame::next_timer_due() const {
    auto next = Clock::time_point::max();
    for (const auto& timer : timers_) next = std::min(next, timer.due);
    return next;
}

void VelPlugFrame::fire_due_timers(Clock::time_point now) {
    std::vector<ComPtr<v3_timer_handler_cpp>> due;
    for (auto& timer : timers_) {
        if (timer.due > now) continue;
        due.push_back(timer.handler);
        // The next due time counts from now, not from the missed one: a 10 ms timer served 35 ms
        // late fires once and then 10 ms later, without catching up.
        timer.due = now + timer.interval;
    }
    for (auto& handler : due) handler->timer.on_timer(handler.get());
}

}  // namespace velmora::vst3
