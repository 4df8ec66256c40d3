// Xlib's thread support, switched on once per process. Kept free of Xlib's headers (their macros clash
// with ordinary names), so that start-up code can call it without seeing Xlib.
#pragma once

namespace velmora::platform::x11 {

// Idempotent and thread-safe; call before the first Xlib call of the process.
void init_xlib_once();

}  // namespace velmora::platform::x11
