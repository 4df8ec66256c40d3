// Text of an operating-system error, the way every message of the program shows it.
#pragma once

#include <string>

namespace velmora {

// strerror text followed by " (os error N)".
std::string sys_error_text(int err);
// The same for the calling thread's current errno.
std::string last_sys_error();

}  // namespace velmora
