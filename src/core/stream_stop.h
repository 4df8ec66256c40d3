// Stopping the running stream on behalf of stop_capture: takes the handle out of StreamSlot, stops
// it (stop flag, join) and clears the live title target while the slot is still locked.
#pragma once

#include "core/shared_states.h"

namespace velmora {

void stop_stream_for_capture(SharedStates& states);

}  // namespace velmora
