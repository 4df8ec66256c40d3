/*
 * Carries out the effect chain's slot commands by unpacking the typed arguments and calling the
 * chain's own functions on the shared worker. Commands that change a slot answer with a fresh
 * chain status, the editor window commands with null, and a failed step with its error text.
 */
#include "core/chain_commands.h"

#include "audio/audio_state.h"
#include "core/arg_records.h"
#include "vst3/chain/chain_slots.h"
#include "vst3/chain/chain_status.h"
#include "vst3/chain/gui_thread.h"
#include "vst3/chain/slot_commands.h"

namespace velmora {

namespace {

// A slot change answers the chain's status once it is done.
Result<json::Value> status_or_error(const Status& status, PluginWorker& worker) {
    // The slot change is an argument of this call and so has already run; the snapshot therefore
    // shows the chain after it.
    if (!status) return err(status.error());
    return chain_status_snapshot(worker);
}

Result<json::Value> null_or_error(const Status& status) {
    if (!status) return err(status.error());
    return json::Value();
}

}  // namespace

Result<json::Value> chain_status_command(CommandCall& call) {
    return chain_status_snapshot(*call.states.worker);
}

Result<json::Value> chain_load_slot_command(CommandCall& call) {
    const auto& a = call.arg<LoadSlotArgs>();
    // Loading needs a running capture because the plugin is loaded for its sample rate.
    if (!is_capture_running(*call.states.audio))
        return err("Capture läuft nicht — erst ein Audio-Device auswählen, dann Plugin laden");
    // The rate is read once, so the value tested against 0 is the same one load_slot gets.
    const uint32_t rate = call.states.audio->sample_rate.load();
    if (rate == 0) return err("Ungültige Sample-Rate");
    // The arguments are a const reference into the call, so the strings are copied into the
    // request, which is then moved on.
    SlotLoadRequest request{a.slot, a.bundle_path, a.cid_hex, a.name, a.vendor};
    return status_or_error(load_slot(*call.states.worker, *call.states.gui, std::move(request), rate),
                           *call.states.worker);
}

Result<json::Value> chain_unload_slot_command(CommandCall& call) {
    return status_or_error(unload_slot(*call.states.worker, call.arg<SlotIndexArgs>().slot),
                           *call.states.worker);
}

Result<json::Value> chain_set_slot_bypass_command(CommandCall& call) {
    const auto& a = call.arg<SlotBypassArgs>();
    return status_or_error(set_slot_bypass(*call.states.worker, a.slot, a.bypass), *call.states.worker);
}

Result<json::Value> chain_set_slot_wet_command(CommandCall& call) {
    const auto& a = call.arg<SlotWetArgs>();
    return status_or_error(set_slot_wet(*call.states.worker, a.slot, a.wet), *call.states.worker);
}

Result<json::Value> chain_open_slot_gui_command(CommandCall& call) {
    return null_or_error(
        open_slot_editor(*call.states.worker, *call.states.gui, call.arg<SlotIndexArgs>().slot));
}

Result<json::Value> chain_close_slot_gui_command(CommandCall& call) {
    return null_or_error(
        close_slot_editor(*call.states.worker, *call.states.gui, call.arg<SlotIndexArgs>().slot));
}

}  // namespace velmora
