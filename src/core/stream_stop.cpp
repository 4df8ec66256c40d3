#include "core/stream_stop.h"

namespace velmora {

// SEAM: this build has no stream targets yet, so no stream can be running and StreamSlot is never
// filled. The streaming code replaces this body: lock StreamSlot, take the handle out, destroy it,
// clear the live title target, unlock.
void stop_stream_for_capture(SharedStates&) {}

}  // namespace velmora
