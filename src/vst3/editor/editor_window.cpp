// Editor windows: a plug-in's editor view attached to an X11 top-level window of its own, on the
// editor thread.

#include <algorithm>
#include <string>
#include <utility>

#include "common/text.h"
#include "vst3/bridge/bridge.h"
#include "vst3/bridge/bridge_instance.h"
#include "vst3/bridge/last_error.h"
#include "vst3/editor/editor_loop.h"

// Xlib last: its macros (Status, None, ...) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/x11/x_errors.h"

namespace velmora::vst3 {
namespace {

constexpr char kPlatformType[] = "X11EmbedWindowID";
constexpr char kFallbackTitle[] = "VST3 Plugin";

// A name that is not valid UTF-8 is replaced as a whole, since both properties declare their bytes
// as UTF8_STRING. WM_NAME is set beside _NET_WM_NAME for window managers that read only the older
// property.
void set_title(Display* display, Window window, const std::string& name) {
    const std::string title = is_valid_utf8(name) ? name : kFallbackTitle;
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const auto* bytes = reinterpret_cast<const unsigned char*>(title.c_str());
    const int length = static_cast<int>(title.size());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    bytes, length);
    XChangeProperty(display, window, XA_WM_NAME, utf8, 8, PropModeReplace, bytes, length);
}

// Returns the window still unmapped, or 0 on failure; open_editor maps it once the view is
// attached.
Window create_editor_window(EditorLoop& loop, int width, int height, const std::string& name) {
    Display* display = loop.display();
    platform::x11::ErrorTrap trap(display);
    XSetWindowAttributes attributes{};
    attributes.event_mask = StructureNotifyMask;
    Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWEventMask, &attributes);
    // XCreateWindow hands out an ID without waiting for the server to accept the request, so a
    // non-zero ID alone proves nothing and the trap is asked as well.
    if (trap.failed() || window == 0) return 0;
    set_title(display, window, name);
    // With WM_DELETE_WINDOW announced, a window manager sends a client message on close instead of
    // cutting the display connection, which the other editors of this loop share.
    Atom protocols[] = {loop.delete_window_atom()};
    XSetWMProtocols(display, window, protocols, 1);
    XClassHint hint{const_cast<char*>("vst3-editor"), const_cast<char*>("VelmoraVST3HostWindow")};
    XSetClassHint(display, window, &hint);
    if (trap.failed()) {
        XDestroyWindow(display, window);
        return 0;
    }
    return window;
}

// Waits for the server, so that the window is gone when the editor counts as closed.
void destroy_window(Display* display, Window window) {
    XDestroyWindow(display, window);
    // False keeps the events already queued, so the loop can still handle those of other windows.
    XSync(display, False);
}

}  // namespace

// Returns 0 on success, or 1 with the reason in set_last_error. The instance is written only after
// attached() succeeds, so a failure leaves it unchanged and the local references are given up on
// return.
int32_t open_editor(BridgeInstance* instance) {
    if (!instance || !instance->controller) {
        set_last_error("no controller");
        return 1;
    }
    // Opening an editor that is already open succeeds without a second view or window.
    if (instance->view && instance->window) return 0;

    // create_view returns a reference that the caller owns, so it is adopted; share() would add
    // one that is never given back.
    BridgeInstance::ViewPtr view = BridgeInstance::ViewPtr::adopt(
        instance->controller->ctrl.create_view(instance->controller.get(), "editor"));
    if (!view) {
        set_last_error("createView(editor) returned NULL");
        return 1;
    }
    if (view->view.is_platform_type_supported(view.get(), kPlatformType) != V3_OK) {
        set_last_error("plugin does not support X11EmbedWindowID platform");
        return 1;
    }

    // The result of get_size is not checked: if the view writes nothing, 800 x 600 stands. The
    // minimum applies to each axis alone, so a 150 x 300 view gets a 200 x 300 window.
    v3_view_rect rect{0, 0, 800, 600};
    view->view.get_size(view.get(), &rect);
    const int width = std::max(rect.right - rect.left, 200);
    const int height = std::max(rect.bottom - rect.top, 100);

    EditorLoop& loop = EditorLoop::of_this_thread();
    if (!loop.open_display()) {
        set_last_error("XOpenDisplay failed");
        return 1;
    }
    const Window window = create_editor_window(loop, width, height, instance->name);
    if (!window) {
        set_last_error("XCreateWindow failed");
        return 1;
    }

    auto frame = make_host<VelPlugFrame>(loop.display(), window);
    // The frame is set before attached(), because an editor may ask it for the run loop and
    // register descriptors or timers while it attaches.
    view->view.set_frame(view.get(), static_cast<v3_plugin_frame**>(frame->as_frame()));
    // The pointer argument carries the window ID itself, not the address of a variable.
    if (view->view.attached(view.get(), reinterpret_cast<void*>(window), kPlatformType) != V3_OK) {
        set_last_error("view.attached failed");
        // The view may have registered handlers before it refused, so they are dropped here, and
        // the frame forgets the window before it is destroyed.
        frame->detach();
        destroy_window(loop.display(), window);
        return 1;
    }

    instance->view = std::move(view);
    instance->frame = std::move(frame);
    instance->window = window;
    instance->editor_loop = &loop;
    loop.add(instance);
    XMapWindow(loop.display(), window);
    XFlush(loop.display());
    return 0;
}

// Leaving the loop comes first, so that it no longer serves an editor that is being taken down.
// Each member is emptied on the way, which makes a second call do nothing.
void close_editor(BridgeInstance& instance) {
    EditorLoop* loop = std::exchange(instance.editor_loop, nullptr);
    if (loop) loop->remove(&instance);
    if (instance.view) {
        // The view is told while its parent window still exists, so it can take its own child
        // windows out in order.
        instance.view->view.removed(instance.view.get());
        instance.view.reset();
    }
    if (instance.window && loop) destroy_window(loop->display(), instance.window);
    instance.window = 0;
    if (instance.frame) {
        // The plug-in may still hold references to the frame, so it is detached explicitly instead
        // of relying on its destruction.
        instance.frame->detach();
        instance.frame.reset();
    }
}

}  // namespace velmora::vst3

extern "C" {

int32_t vel_vst3_open_editor(BridgeInstance* instance) { return velmora::vst3::open_editor(instance); }

void vel_vst3_close_editor(BridgeInstance* instance) {
    if (instance) velmora::vst3::close_editor(*instance);
}

int32_t vel_vst3_is_editor_open(BridgeInstance* instance) { return instance && instance->window ? 1 : 0; }

int32_t vel_vst3_global_init(void) {
    if (!velmora::vst3::EditorLoop::of_this_thread().open_display()) {
        velmora::vst3::set_last_error("XOpenDisplay failed");
        return 1;
    }
    return 0;
}

// Acts on the calling thread's loop only, so it belongs on the thread that called
// vel_vst3_global_init, after its editors are closed.
void vel_vst3_global_uninit(void) { velmora::vst3::EditorLoop::of_this_thread().close_display(); }
}
