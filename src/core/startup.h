// Building the shared states the commands work on.
#pragma once

#include "core/shared_states.h"

namespace velmora {

// Builds every shared state that this build has, in start-up order. States of subsystems not in the
// build stay empty, and the dispatcher refuses the commands that need them.
SharedStates build_shared_states();

}  // namespace velmora
