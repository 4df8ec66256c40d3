#include "vst3/editor/editor_loop.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

#include "vst3/bridge/bridge.h"
#include "vst3/bridge/bridge_instance.h"

// Xlib last: its macros (Status, None, ...) clash with names in the headers above.
#include <X11/Xlib.h>

#include "platform/x11/x_errors.h"

namespace velmora::vst3 {
namespace {
// While an open editor shows output values (meters), the loop wakes at least this often to hand
// them on, about 33 times a second.
constexpr int kOutputValuesIntervalMs = 30;
}  // namespace

EditorLoop& EditorLoop::of_this_thread() {
    thread_local EditorLoop loop;
    return loop;
}

EditorLoop::~EditorLoop() {
    if (!editors_.empty()) return;  // windows left open at thread end: leave the connection to the process
    close_display();
}

bool EditorLoop::open_display() {
    if (display_) return true;
    platform::x11::init_xlib_once();
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    wm_protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
    wm_delete_window_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    embedder_ = std::make_unique<XEmbedder>(display_);
    return true;
}

void EditorLoop::close_display() {
    if (!display_ || !editors_.empty()) return;
    embedder_.reset();
    XCloseDisplay(display_);
    display_ = nullptr;
}

void EditorLoop::add(BridgeInstance* instance) { editors_.push_back(instance); }

void EditorLoop::remove(BridgeInstance* instance) {
    std::erase(editors_, instance);
    if (embedder_ && instance->window) embedder_->forget_embedder(instance->window);
}

// The window manager asks a window to close with a WM_DELETE_WINDOW message: the user closed it.
// Everything else concerns the editors embedded in the windows.
void EditorLoop::handle_x_events() {
    auto editor_of = [&](unsigned long window) {
        return std::find_if(editors_.begin(), editors_.end(),
                            [&](BridgeInstance* i) { return i->window == window; });
    };
    while (display_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ClientMessage && event.xclient.message_type == wm_protocols_ &&
            static_cast<Atom>(event.xclient.data.l[0]) == wm_delete_window_) {
            auto it = editor_of(event.xclient.window);
            if (it != editors_.end()) close_editor(**it);
            continue;
        }
        embedder_->handle(event, [&](unsigned long window) { return editor_of(window) != editors_.end(); });
    }
}

// Plug-in code may open or close editors: serve a snapshot and skip editors closed in the meantime.
template <class Serve>
void EditorLoop::for_each_editor(Serve serve) {
    for (BridgeInstance* instance : std::vector<BridgeInstance*>(editors_)) {
        if (std::find(editors_.begin(), editors_.end(), instance) != editors_.end()) serve(*instance);
    }
}

// Keeps each frame alive while its handlers run.
template <class Serve>
void EditorLoop::for_each_frame(Serve serve) {
    for_each_editor([&](BridgeInstance& instance) {
        if (!instance.frame) return;
        VelPlugFrame* frame = instance.frame.get();
        frame->add_ref();
        serve(*frame);
        frame->release();
    });
}

void EditorLoop::forward_output_values() {
    for_each_editor([](BridgeInstance& instance) { vst3::forward_output_values(instance); });
}

void EditorLoop::fire_timers() {
    const auto now = VelPlugFrame::Clock::now();
    for_each_frame([&](VelPlugFrame& frame) { frame.fire_due_timers(now); });
}

void EditorLoop::run_once(int max_wait_ms, int wake_fd) {
    handle_x_events();
    fire_timers();

    std::vector<pollfd> fds;
    if (wake_fd >= 0) fds.push_back({wake_fd, POLLIN, 0});
    if (display_) fds.push_back({ConnectionNumber(display_), POLLIN, 0});
    auto next_due = VelPlugFrame::Clock::time_point::max();
    int wait_ms = std::max(0, max_wait_ms);
    // With no editor open nothing but the wake descriptor (a command) can bring work: sleep until it
    // fires instead of waking for nothing several times a second.
    if (editors_.empty() && wake_fd >= 0) wait_ms = -1;
    for (BridgeInstance* instance : editors_) {
        if (instance->output_values.any()) wait_ms = std::min(wait_ms, kOutputValuesIntervalMs);
        if (!instance->frame) continue;
        instance->frame->add_poll_fds(fds);
        next_due = std::min(next_due, instance->frame->next_timer_due());
    }
    if (next_due != VelPlugFrame::Clock::time_point::max()) {
        const auto until =
            std::chrono::ceil<std::chrono::milliseconds>(next_due - VelPlugFrame::Clock::now());
        wait_ms = std::clamp(static_cast<int>(until.count()), 0, wait_ms);
    }
    if (display_) XFlush(display_);
    if (poll(fds.data(), fds.size(), wait_ms) > 0)
        for_each_frame([&](VelPlugFrame& frame) { frame.on_fds_ready(fds); });
    handle_x_events();
    fire_timers();
    forward_output_values();
}

// The controller belongs to the editor thread like every plug-in call but processing.
void forward_output_values(BridgeInstance& instance) {
    auto& controller = instance.controller;
    if (!controller) return;
    instance.output_values.take([&](uint32_t id, double value) {
        controller->ctrl.set_parameter_normalised(controller.get(), id, value);
    });
}

}  // namespace velmora::vst3

extern "C" void vel_vst3_run_editor_loop(int32_t max_wait_ms, int32_t wake_fd) {
    velmora::vst3::EditorLoop::of_this_thread().run_once(max_wait_ms, wake_fd);
}
