// Building the shared states the commands work on.
#pragma once

#include "core/shared_states.h"

namespace velmora {

// Builds every shared state that this build has, in start-up order. States of subsystems not in the
// build stay empty, and the dispatcher refuses the commands that need them.
SharedStates build_shared_states();

// Starts the local push listener of the DJ software with a share of the now-playing state. Its
// port is fixed, so only the program itself (and tools asked to) start it; a thread that cannot be
// created ends the program.
void start_push_listener(const SharedStates& states);

}  // namespace velmora
