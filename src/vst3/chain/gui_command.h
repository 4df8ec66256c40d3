// The messages of the editor command channel: what the command bodies ask of the editor thread
// "vst3-gui", where every plug-in call but processing runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "common/channel.h"
#include "common/result.h"
#include "vst3/bridge/bridge_plugin.h"
#include "vst3/chain/chain_slots.h"
#include "vst3/chain/plugin_holder.h"

namespace velmora {

// The sending end of a one-off reply channel; the command that sent the message waits on the
// receiving end with a time-out.
using GuiReply = Sender<Status>;

namespace gui {

// Loads a plug-in into a slot: the slot's previous plug-in is destroyed first, then the new one
// is stored together with its identity.
struct Load {
    GuiReply reply;
    PluginHolder holder;
    std::string bundle_path;
    std::string cid_hex;
    std::string name;
    double sample_rate = 0;
    // The slot the holder belongs to and the identity stored with the plug-in.
    std::shared_ptr<WorkerShared> chain;
    uint32_t slot = 0;
    SlotIdentity identity;
};

// Opens the editor of the holder's plug-in ("Kein Plugin im Slot" when it holds none).
struct OpenEditor {
    GuiReply reply;
    PluginHolder holder;
};

// Closes the editor of the holder's plug-in, if any. No answer.
struct CloseEditor {
    PluginHolder holder;
};

// Destroys a plug-in taken out of a slot.
struct Dispose {
    vst3::BridgePlugin plugin;
};

// Runs other plug-in work (a state read or restore, say) on the editor thread.
struct Run {
    std::function<void()> task;
};

// Ends the editor thread. The plug-ins still in the chain's slots are destroyed first, here,
// and with them their editors.
struct Shutdown {
    std::weak_ptr<WorkerShared> chain;
};

}  // namespace gui

using GuiCommand =
    std::variant<gui::Load, gui::OpenEditor, gui::CloseEditor, gui::Dispose, gui::Run, gui::Shutdown>;

}  // namespace velmora
