// SIGINT, SIGTERM and SIGHUP end a publish the way a failure does. The handler only notes the signal;
// the publish asks at points where giving up leaves nothing half done, and gives up by throwing
// ReleaseError, so that everything it made is undone on the way out to main.
#pragma once

namespace velmora::release {

// Installs the handler (restarting interrupted system calls, so that no step fails half-way).
void watch_stop_signals();

// Throws, saying which signal came, when one came.
void stop_if_asked();

}  // namespace velmora::release
