/*
 * Routes each X error to the innermost trap of the current thread that watches the same display,
 * or logs it when there is none. Traps form a linked stack through previous_, so they must be
 * destroyed in reverse order of creation.
 */
#include "platform/x11/x_errors.h"

#include <mutex>

#include "common/log.h"

namespace velmora::platform::x11 {
namespace {
thread_local ErrorTrap* active_trap = nullptr;
}

int handle_x_error(Display* display, XErrorEvent* event) {
    for (ErrorTrap* trap = active_trap; trap; trap = trap->previous_) {
        if (trap->display_ == display) {
            // The first error is kept, since later ones are often just its consequences.
            if (trap->error_code_ == 0) trap->error_code_ = event->error_code;
            return 0;
        }
    }
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    log::warn(log::kLib, "X error ignored: {} (request {}, resource 0x{:x})", text,
              static_cast<int>(event->request_code), event->resourceid);
    return 0;
}

void init_xlib_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(handle_x_error);
    });
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), previous_(active_trap) { active_trap = this; }

ErrorTrap::~ErrorTrap() {
    // Errors arrive asynchronously; syncing before the trap is unlinked lets late ones still reach
    // it.
    XSync(display_, False);
    active_trap = previous_;
}

bool ErrorTrap::failed() {
    XSync(display_, False);
    return error_code_ != 0;
}

}  // namespace velmora::platform::x11
