// Reading and changing the four chain slots from the commands and the editor thread. Every
// operation that takes a slot number refuses 4 and above with "Slot-Index {} außerhalb 0..4" and
// then changes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "vst3/chain/worker.h"

namespace velmora {

// What a slot holds, copied for the preset commands.
struct SlotSnapshot {
    std::string bundle_path;
    std::string cid_hex;
    std::string name;  // the plug-in's name; empty when the slot holds none
    std::string vendor;
    bool bypass = false;
    float wet = 1.0f;
};

// The plug-in's identity as the plug-in list names it; stored beside the plug-in it describes.
struct SlotIdentity {
    std::string vendor;
    std::string bundle_path;
    std::string cid_hex;
};

// Empties the slot: its plug-in goes to the disposal, vendor, bundle path and class ID become
// empty and the process count 0. Wet and bypass stay. An empty slot is emptied without error.
Status unload_slot(PluginWorker& worker, uint32_t slot);
// Stores wet clamped to 0..1.
Status set_slot_wet(PluginWorker& worker, uint32_t slot, float wet);
Status set_slot_bypass(PluginWorker& worker, uint32_t slot, bool bypass);
std::array<SlotSnapshot, kChainSlots> slot_snapshots(PluginWorker& worker);
// A further reference to the slot's holder.
Result<PluginHolder> slot_plugin(PluginWorker& worker, uint32_t slot);
// Stores the three texts; the plug-in and the process count stay.
Status set_slot_info(PluginWorker& worker, uint32_t slot, SlotIdentity identity);
// Puts a plug-in the caller loaded into the slot together with its identity, and sets the process
// count to 0; the slot's previous plug-in goes to the disposal. For a slot number of 4 or more the
// given plug-in goes to the disposal and the message is answered.
Status install_slot(PluginWorker& worker, uint32_t slot, vst3::BridgePlugin plugin, SlotIdentity identity);

// The editor thread's end of a load: stores the plug-in and its identity in one step under the
// slots lock, so a load finishing late can never leave one plug-in under another's identity. The
// process count stays. Answers the plug-in it displaced, for the caller to destroy.
std::optional<vst3::BridgePlugin> store_loaded_plugin(WorkerShared& shared, uint32_t slot,
                                                      vst3::BridgePlugin plugin, SlotIdentity identity);

// Where plug-ins taken out of a slot are destroyed (see PluginDisposal).
void set_plugin_disposal(PluginWorker& worker, PluginDisposal disposal);

}  // namespace velmora
