// The port of the local push listener, fixed when a program is linked: the shipped program listens
// where the DJ software posts; the programs of a test build listen on a port of their own (see
// CMakeLists.txt). Nothing at run time replaces it.
#pragma once

#include <cstdint>

namespace velmora::streaming {

uint16_t vdj_push_port();

}  // namespace velmora::streaming
