// Xlib set-up for threads that own windows: XInitThreads once per process, and an X error handler of
// our own (Xlib's default one ends the process on any protocol error, which a plug-in's editor
// code may well cause). Errors are logged, or caught by an ErrorTrap on the calling thread.
#pragma once

#include <X11/Xlib.h>

#include "platform/x11/xlib_threads.h"

namespace velmora::platform::x11 {

// Catches the protocol errors that requests made on `display` by this thread cause while the trap
// lives. failed() waits for the server (XSync) and tells whether any came.
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    bool failed();
    int error_code() const { return error_code_; }

  private:
    friend int handle_x_error(Display*, XErrorEvent*);
    Display* display_;
    ErrorTrap* previous_;
    int error_code_ = 0;
};

}  // namespace velmora::platform::x11
