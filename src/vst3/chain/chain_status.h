// The chain's status record, answered by chain_status and by the slot commands.
#pragma once

#include "common/json.h"
#include "vst3/chain/worker.h"

namespace velmora {

// Slots, the sample rate of the first loaded plug-in (null without one) and the three counters.
json::Value chain_status_snapshot(PluginWorker& worker);

}  // namespace velmora
