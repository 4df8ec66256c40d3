// What closing the window does before the process ends at once.
#pragma once

#include "core/shared_states.h"

namespace velmora {

// Stops a running encoder so that its recording file is complete: the encoder thread ends, the codec's
// last frames are written and the file is closed. Everything else (capture, stream, worker) simply ends
// with the process.
void stop_recording_on_close(SharedStates& states);

}  // namespace velmora
