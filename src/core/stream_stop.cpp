/*
 * Forwards to stop_running_stream, which empties the stream slot but leaves the encoder's.
 */
#include "core/stream_stop.h"

#include "core/stream_commands.h"

namespace velmora {

void stop_stream_for_capture(SharedStates& states) { stop_running_stream(states); }

}  // namespace velmora
