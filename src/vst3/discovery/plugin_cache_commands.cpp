/*
 * Serves the settings, the cached plug-in list and rescans from one Vst3State, whose mutex is held
 * for every access to the settings. Updates go through state.change, and its error is returned
 * instead of the JSON.
 */
#include "vst3/discovery/plugin_cache_commands.h"

#include <chrono>
#include <mutex>

namespace velmora::vst3 {

namespace {

using Lock = std::lock_guard<std::mutex>;

// Whole seconds since 1970, none when the clock reads earlier.
std::optional<uint64_t> unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Cast to unsigned, a negative time would become a huge one.
    if (since.count() < 0) return std::nullopt;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

json::Value get_vst3_settings(Vst3State& state) {
    Lock lock(state.mutex);
    return to_json(state.settings);
}

json::Value list_vst3_plugins(Vst3State& state) {
    Lock lock(state.mutex);
    return to_json(state.settings.cached_plugins);
}

Result<json::Value> set_vst3_settings(Vst3State& state, const std::vector<std::string>& custom_scan_paths) {
    Lock lock(state.mutex);
    auto saved =
        state.change([custom_scan_paths](Vst3Settings& s) { s.custom_scan_paths = custom_scan_paths; });
    if (!saved) return err(saved.error());
    return to_json(state.settings);
}

Result<json::Value> rescan_vst3_plugins(Vst3State& state, const ProbeSettings& probe) {
    std::vector<std::string> custom;
    {
        // Copies the paths so that the scan runs without the lock and other commands need not wait
        // for it.
        Lock lock(state.mutex);
        custom = state.settings.custom_scan_paths;
    }
    ScanResult result = scan_plugins(custom, probe);
    Lock lock(state.mutex);
    // Writes only the two scan fields, not the paths copied earlier. The time is read here, after
    // the scan has ended.
    auto saved = state.change([plugins = result.plugins, scanned = unix_now()](Vst3Settings& s) {
        s.cached_plugins = plugins;
        s.last_scan_unix = scanned;
    });
    if (!saved) return err(saved.error());
    return to_json(result);
}

}  // namespace velmora::vst3
