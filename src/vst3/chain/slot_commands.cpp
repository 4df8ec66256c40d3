/*
 * Turns slot commands into messages for the editor thread. Each command looks up the slot's
 * holder, sends it through GuiSender and reports a failure of either step as text. Load and open
 * also make a one-message reply channel and block in await_reply; closing carries no reply
 * channel, so its success only means that the message was sent.
 */
#include "vst3/chain/slot_commands.h"

#include <fmt/format.h>

#include <utility>

#include "vst3/chain/chain_slots.h"

namespace velmora {

namespace {

Status gui_down(const Status& sent) { return err("GUI-Thread down: " + sent.error()); }

}  // namespace

Status await_reply(Receiver<Status>& reply, std::chrono::milliseconds timeout) {
    Status answer = ok_status();
    switch (reply.recv_timeout(answer, timeout)) {
        case RecvStatus::Ok:
            return answer;
        case RecvStatus::Timeout:
            return err("GUI-Thread-Timeout: timed out waiting on channel");
        case RecvStatus::Disconnected:
            // The reply's sending end went away without an answer, so none can come any more.
            break;
    }
    return err("GUI-Thread-Timeout: channel is empty and sending half is closed");
}

Status load_slot(PluginWorker& worker, GuiThread& gui, SlotLoadRequest request, double sample_rate,
                 std::chrono::milliseconds timeout) {
    auto holder = slot_plugin(worker, request.slot);
    if (!holder) return err(holder.error());
    auto [reply, answer] = make_channel<Status>(1);
    // Braced initialisers run left to right, so bundle_path and cid_hex are read for the load
    // before SlotIdentity, at the end, moves them out.
    gui::Load load{
        std::move(reply),
        *holder,
        request.bundle_path,
        request.cid_hex,
        std::move(request.name),
        sample_rate,
        worker.shared,
        request.slot,
        SlotIdentity{std::move(request.vendor), std::move(request.bundle_path), std::move(request.cid_hex)}};
    if (auto sent = gui.sender.send(std::move(load)); !sent) return gui_down(sent);
    // A time-out ends only this wait; the command already sent is not withdrawn.
    return await_reply(answer, timeout);
}

Status open_slot_editor(PluginWorker& worker, GuiThread& gui, uint32_t slot,
                        std::chrono::milliseconds timeout) {
    auto holder = slot_plugin(worker, slot);
    if (!holder) return err(holder.error());
    {
        // The lock covers just this check: the chain worker takes the same mutex to process a
        // block, so holding it through the wait would stall the audio.
        std::lock_guard lock((*holder)->mutex);
        if (!(*holder)->plugin) return err(fmt::format("Slot {} hat kein Plugin geladen", slot + 1));
    }
    auto [reply, answer] = make_channel<Status>(1);
    if (auto sent = gui.sender.send(gui::OpenEditor{std::move(reply), *holder}); !sent) return gui_down(sent);
    return await_reply(answer, timeout);
}

Status close_slot_editor(PluginWorker& worker, GuiThread& gui, uint32_t slot) {
    auto holder = slot_plugin(worker, slot);
    if (!holder) return err(holder.error());
    if (auto sent = gui.sender.send(gui::CloseEditor{*holder}); !sent) return gui_down(sent);
    return ok_status();
}

}  // namespace velmora
