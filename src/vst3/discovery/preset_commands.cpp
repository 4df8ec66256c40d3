#include "vst3/discovery/preset_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>

#include "common/log.h"
#include "vst3/chain/chain_slots.h"
#include "vst3/chain/chain_status.h"
#include "vst3/chain/gui_thread.h"
#include "vst3/discovery/preset_files.h"
#include "vst3/discovery/preset_name.h"

namespace velmora::vst3 {

namespace {

// Runs `work` on the editor thread and waits for its answer. The task owns what it answers until the
// command takes it, so a plug-in answered after the wait gave up goes with the task, on the editor thread.
template <class T>
Result<T> on_editor_thread(GuiThread& gui, std::function<Result<T>()> work) {
    auto answer = std::make_shared<std::promise<Result<T>>>();
    std::future<Result<T>> future = answer->get_future();
    auto sent = gui.sender.send(gui::Run{[answer, work = std::move(work)] { answer->set_value(work()); }});
    if (!sent) return err("GUI-Thread down: " + sent.error());
    if (future.wait_for(kPresetPluginTimeout) != std::future_status::ready)
        return err("GUI-Thread-Timeout: timed out waiting on channel");
    return future.get();
}

uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return since.count() < 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// A plug-in loaded for a slot, with the failure of restoring its state if that failed.
struct LoadedEntry {
    BridgePlugin plugin;
    std::optional<std::string> state_error;
};

// Loads the entry's plug-in and gives it the stored state, on the editor thread. A state that is no
// canonical Base64 is left out without a word; the plug-in then keeps its own.
Result<LoadedEntry> load_entry(GuiThread& gui, const ChainSlotPreset& entry, double sample_rate) {
    auto state = decode_state_base64(entry);
    std::string bytes = state ? std::move(*state) : std::string();
    return on_editor_thread<LoadedEntry>(
        gui, [entry, bytes = std::move(bytes), sample_rate]() -> Result<LoadedEntry> {
            auto plugin = load_plugin(entry.bundle_path, entry.cid_hex, entry.name, sample_rate);
            if (!plugin) return err(plugin.error());
            LoadedEntry loaded{std::move(*plugin), std::nullopt};
            if (!bytes.empty()) {
                const auto view = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
                if (auto set = set_state(loaded.plugin, view); !set) loaded.state_error = set.error();
            }
            return loaded;
        });
}

// Empties the four slots and fills them from the first four entries; a plug-in that cannot be loaded is
// only a warning ("<prefix>Slot k (name): ..."). Answers the names installed, in slot order.
Result<std::vector<std::string>> restore_chain(PluginWorker& worker, GuiThread& gui,
                                               const ChainPreset& preset, double sample_rate,
                                               std::string_view prefix) {
    for (uint32_t slot = 0; slot < kChainSlots; ++slot) unload_slot(worker, slot);
    std::vector<std::string> restored;
    const size_t count = std::min(preset.slots.size(), kChainSlots);
    for (size_t k = 0; k < count; ++k) {
        const ChainSlotPreset& entry = preset.slots[k];
        if (entry.bundle_path.empty()) continue;
        auto loaded = load_entry(gui, entry, sample_rate);
        if (!loaded) {
            log::warn(log::kLib, "{}Slot {} ({}): Load fehlgeschlagen: {}", prefix, k + 1, entry.name,
                      loaded.error());
            continue;
        }
        if (loaded->state_error)
            log::warn(log::kLib, "{}Slot {} ({}): set_state fehlgeschlagen: {}", prefix, k + 1, entry.name,
                      *loaded->state_error);
        const auto slot = static_cast<uint32_t>(k);
        if (auto s = install_slot(worker, slot, std::move(loaded->plugin),
                                  {entry.vendor, entry.bundle_path, entry.cid_hex});
            !s)
            return err(s.error());
        if (auto s = set_slot_bypass(worker, slot, entry.bypass); !s) return err(s.error());
        if (auto s = set_slot_wet(worker, slot, std::clamp(entry.wet, 0.0f, 1.0f)); !s) return err(s.error());
        restored.push_back(entry.name);
    }
    return restored;
}

// The capture's sample rate, or the message why nothing can be loaded.
Result<double> capture_rate(const CaptureInfo& capture, std::string_view not_running) {
    if (!capture.running) return err(std::string(not_running));
    if (capture.sample_rate == 0) return err("Ungültige Sample-Rate");
    return double(capture.sample_rate);
}

Result<json::Value> null_or_error(const Status& status) {
    if (!status) return err(status.error());
    return json::Value();
}

}  // namespace

ChainPreset build_chain_preset(PluginWorker& worker, GuiThread& gui, std::string_view name) {
    ChainPreset preset{std::string(trim_preset_name(name)), unix_seconds_now(), {}};
    const auto snapshots = slot_snapshots(worker);
    for (uint32_t k = 0; k < kChainSlots; ++k) {
        const SlotSnapshot& snap = snapshots[k];
        if (snap.bundle_path.empty()) {
            preset.slots.emplace_back();
            continue;
        }
        std::string state;
        if (auto holder = slot_plugin(worker, k)) {
            // The slot's lock is held while the state is read, so processing waits for it.
            auto read = on_editor_thread<std::string>(gui, [holder = *holder]() -> Result<std::string> {
                std::lock_guard lock(holder->mutex);
                if (!holder->plugin) return std::string();
                auto bytes = get_state(*holder->plugin);
                if (!bytes) return err(bytes.error());
                return std::string(bytes->begin(), bytes->end());
            });
            if (read)
                state = std::move(*read);
            else
                log::warn(log::kLib, "Slot {}: get_state fehlgeschlagen: {}", k + 1, read.error());
        }
        preset.slots.push_back({snap.bundle_path, snap.cid_hex, snap.name, snap.vendor, snap.bypass, snap.wet,
                                state.empty() ? std::string() : encode_state_base64(state)});
    }
    return preset;
}

json::Value chain_list_presets() { return to_json(list_presets()); }

Result<json::Value> chain_save_preset(PluginWorker& worker, GuiThread& gui, const std::string& name) {
    return null_or_error(save_preset(build_chain_preset(worker, gui, name)));
}

Result<json::Value> chain_load_preset(const CaptureInfo& capture, PluginWorker& worker, GuiThread& gui,
                                      const std::string& name) {
    auto rate = capture_rate(capture, "Capture läuft nicht — erst Audio-Device wählen");
    if (!rate) return err(rate.error());
    auto preset = load_preset(name);
    if (!preset) return err(preset.error());
    auto restored = restore_chain(worker, gui, *preset, *rate, "");
    if (!restored) return err(restored.error());
    return chain_status_snapshot(worker);
}

Result<json::Value> chain_delete_preset(const std::string& name) {
    return null_or_error(delete_preset(name));
}

Result<json::Value> chain_auto_save(PluginWorker& worker, GuiThread& gui) {
    return null_or_error(write_auto_restore(build_chain_preset(worker, gui, kAutoRestoreName)));
}

Result<json::Value> chain_auto_restore(const CaptureInfo& capture, PluginWorker& worker, GuiThread& gui) {
    auto stored = read_auto_restore();
    if (!stored) return err(stored.error());
    if (!*stored) return json::Value(json::Array{});
    auto rate = capture_rate(capture, "Capture läuft nicht — Auto-Restore braucht aktives Audio-Device");
    if (!rate) return err(rate.error());
    auto restored = restore_chain(worker, gui, **stored, *rate, "Auto-Restore ");
    if (!restored) return err(restored.error());
    log::info(log::kLib, "Auto-Restore: {} Plugin(s) wiederhergestellt", restored->size());
    json::Array names;
    for (auto& n : *restored) names.push_back(std::move(n));
    return json::Value(std::move(names));
}

}  // namespace velmora::vst3
