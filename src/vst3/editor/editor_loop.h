// The editor thread's side of the editor windows: its X display connection, the instances whose
// editor is open on it, and one pass of its event loop (X events of the windows and of the editors
// embedded in them, the descriptors and timers the editors registered with their frames, the output
// values of the plug-ins for their controllers). Each thread has its own.
#pragma once

#include <memory>
#include <vector>

#include "vst3/editor/xembedder.h"

struct BridgeInstance;
typedef struct _XDisplay Display;

namespace velmora::vst3 {

class EditorLoop {
  public:
    static EditorLoop& of_this_thread();
    ~EditorLoop();

    // Opens the display connection unless open; false when there is no display.
    bool open_display();
    void close_display();  // only when no editor is open
    Display* display() const { return display_; }
    unsigned long delete_window_atom() const { return wm_delete_window_; }
    unsigned long protocols_atom() const { return wm_protocols_; }
    XEmbedder* embedder() const { return embedder_.get(); }

    void add(BridgeInstance* instance);
    void remove(BridgeInstance* instance);
    bool has_editors() const { return !editors_.empty(); }

    void run_once(int max_wait_ms, int wake_fd);

  private:
    EditorLoop() = default;
    void handle_x_events();
    void fire_timers();
    void forward_output_values();
    template <class Serve>
    void for_each_editor(Serve serve);
    template <class Serve>
    void for_each_frame(Serve serve);

    Display* display_ = nullptr;
    unsigned long wm_protocols_ = 0;  // X11 Atoms
    unsigned long wm_delete_window_ = 0;
    std::unique_ptr<XEmbedder> embedder_;
    std::vector<BridgeInstance*> editors_;
};

}  // namespace velmora::vst3
