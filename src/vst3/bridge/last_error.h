// The bridge's per-thread last-error text.
#pragma once

namespace velmora::vst3 {

// Stores a copy of `text` (null: empty) as the calling thread's last error.
void set_last_error(const char* text);
const char* last_error();

}  // namespace velmora::vst3
