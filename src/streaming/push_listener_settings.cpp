// Compiled once per port (see CMakeLists.txt): the shipped programs link the DJ software's port, the
// programs of a test build the test port.
#include "streaming/push_listener_settings.h"

namespace velmora::streaming {

uint16_t vdj_push_port() { return VELMORA_PUSH_LISTENER_PORT; }

}  // namespace velmora::streaming
