// The slot commands that go through the editor thread: loading a plug-in into a slot and opening
// or closing a slot's editor. Each waits for the editor thread's answer with a time-out, never
// while holding a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "vst3/chain/gui_thread.h"
#include "vst3/chain/worker.h"

namespace velmora {

inline constexpr std::chrono::seconds kLoadTimeout{20};
inline constexpr std::chrono::seconds kEditorTimeout{10};

struct SlotLoadRequest {
    uint32_t slot = 0;
    std::string bundle_path;
    std::string cid_hex;
    std::string name;
    std::string vendor;
};

// Loads the plug-in on the editor thread into the slot; the capture's sample rate must be known
// (not 0) by the caller. Fails with the slot message, "GUI-Thread down: {}", "GUI-Thread-Timeout: {}"
// or the load's own message.
Status load_slot(PluginWorker& worker, GuiThread& gui, SlotLoadRequest request, double sample_rate,
                 std::chrono::milliseconds timeout = kLoadTimeout);
// Opens the slot's editor; opening an open editor succeeds.
Status open_slot_editor(PluginWorker& worker, GuiThread& gui, uint32_t slot,
                        std::chrono::milliseconds timeout = kEditorTimeout);
// Asks the editor thread to close the slot's editor, without waiting.
Status close_slot_editor(PluginWorker& worker, GuiThread& gui, uint32_t slot);

// Waits for an editor thread's answer: its own text, or "GUI-Thread-Timeout: {}" when none comes
// in time or the editor thread dropped the message unanswered.
Status await_reply(Receiver<Status>& reply, std::chrono::milliseconds timeout);

}  // namespace velmora
