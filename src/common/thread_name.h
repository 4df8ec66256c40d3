// Names the calling thread for the operating system (debuggers, top -H). Linux keeps at most 15
// bytes of a name, so longer names are cut there; log lines keep the full name.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// The first 15 bytes of `name`, cut back to a whole UTF-8 character.
std::string os_thread_name(std::string_view name);

void set_current_thread_name(std::string_view name);

}  // namespace velmora
