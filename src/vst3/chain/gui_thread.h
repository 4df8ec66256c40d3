// The plug-in editor thread "vst3-gui": it owns every editor window and runs every plug-in call
// other than processing (load, state, editor, destruction), so a plug-in never meets two threads
// of ours besides the chain worker's processing. It runs the bridge's editor loop (X events, the
// editors' descriptors and timers) and wakes at once when a command arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "vst3/chain/gui_command.h"
#include "vst3/chain/worker.h"

namespace velmora {

inline constexpr std::string_view kGuiLog = "velmora_studio_lib::vst3::gui";

class WakeFd;

// A sending end of the editor command channel that wakes the editor thread for every message.
class GuiSender {
  public:
    GuiSender() = default;
    GuiSender(Sender<GuiCommand> sender, std::shared_ptr<WakeFd> wake);
    // Fails with "sending on a closed channel" when the editor thread no longer receives (or never
    // ran); the message is then dropped on the calling thread.
    Status send(GuiCommand command);

  private:
    Sender<GuiCommand> sender_;
    std::shared_ptr<WakeFd> wake_;
};

struct GuiThread {
    GuiSender sender;
    std::thread thread;
    // The chain whose plug-ins the editor thread destroys (connect_editor_thread).
    std::weak_ptr<WorkerShared> chain;

    GuiThread() = default;
    GuiThread(const GuiThread&) = delete;
    GuiThread& operator=(const GuiThread&) = delete;
    // Sends Shutdown (a failure is ignored) and joins the thread.
    ~GuiThread();
};

// Starts the editor thread; fails with "vst3-gui spawn fehlgeschlagen: {}".
Result<std::shared_ptr<GuiThread>> spawn_gui_thread();

// Asks the editor thread to close the editor windows of slots 0 to 3, in this order, without
// waiting; every failure is ignored.
void close_all_editors(PluginWorker& worker, GuiThread& gui);

// Sends every plug-in that leaves a slot of `worker` to the editor thread to be destroyed there.
void connect_editor_thread(PluginWorker& worker, GuiThread& gui);

}  // namespace velmora
