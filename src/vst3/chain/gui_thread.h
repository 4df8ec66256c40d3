// The plug-in editor thread's shared handle, and closing every editor window.
#pragma once

#include "vst3/chain/worker.h"

namespace velmora {

// The editor thread's command sender and thread live here once editor windows exist.
struct GuiThread {};

// Asks the editor thread to close the editor windows of slots 0 to 3 without waiting. With no
// editor thread yet there is no window to close.
inline void close_all_editors(PluginWorker&, GuiThread&) {}

}  // namespace velmora
