#include "core/startup.h"

namespace velmora {

SharedStates build_shared_states() {
    SharedStates states;
    return states;
}

}  // namespace velmora
