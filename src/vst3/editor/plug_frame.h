// VelPlugFrame: the frame given to an open editor view. As IPlugFrame it resizes the editor window
// and the editor's own windows embedded in it; as IRunLoop it keeps the descriptors and timers the
// editor registers, which the editor thread's loop serves (editors on Linux refuse to attach to a
// frame without a run loop).
#pragma once

#include <poll.h>

#include <chrono>
#include <vector>

#include "vst3/host/com_ptr.h"
#include "vst3/host/host_object.h"

typedef struct _XDisplay Display;

namespace velmora::vst3 {

class XEmbedder;

class VelPlugFrame : public HostObject {
  public:
    using Clock = std::chrono::steady_clock;

    // window: an X11 Window; embedder: where the editors embedded in it are kept (may be null).
    VelPlugFrame(Display* display, unsigned long window, XEmbedder* embedder);

    void* as_frame() { return &frame_; }

    // The editor closed: no window any more, every registration dropped.
    void detach();

    // Serving the run loop (editor thread).
    void add_poll_fds(std::vector<pollfd>& fds) const;
    void on_fds_ready(const std::vector<pollfd>& fds);
    Clock::time_point next_timer_due() const;  // time_point::max() when there is no timer
    void fire_due_timers(Clock::time_point now);

    static v3_result V3_API resize_view(void* self, v3_plugin_view** view, v3_view_rect* rect);
    static v3_result V3_API register_event_handler(void* self, v3_event_handler** handler, int fd);
    static v3_result V3_API unregister_event_handler(void* self, v3_event_handler** handler);
    static v3_result V3_API register_timer(void* self, v3_timer_handler** handler, uint64_t ms);
    static v3_result V3_API unregister_timer(void* self, v3_timer_handler** handler);

    struct FdEntry {
        ComPtr<v3_event_handler_cpp> handler;
        int fd;
    };
    struct TimerEntry {
        ComPtr<v3_timer_handler_cpp> handler;
        std::chrono::milliseconds interval;
        Clock::time_point due;
    };

  private:
    Face* find_face(const v3_tuid iid) override;

    static const v3_plugin_frame_cpp kFrameTable;
    static const v3_run_loop_cpp kRunLoopTable;

    Face frame_{&kFrameTable, this};
    Face run_loop_{&kRunLoopTable, this};
    Display* display_;
    unsigned long window_;
    XEmbedder* embedder_;
    std::vector<FdEntry> fds_;
    std::vector<TimerEntry> timers_;
};

}  // namespace velmora::vst3
