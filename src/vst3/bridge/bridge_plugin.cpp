/*
 * Wraps the bridge's flat interface in an owning object and in results that carry error texts.
 * load_plugin checks its texts, calls the bridge and puts the handle into a BridgePlugin, whose
 * destructor unloads it. The state and editor functions borrow the handle for one call and turn a
 * non-zero return code into an error with the bridge's last text.
 */
#include "vst3/bridge/bridge_plugin.h"

#include <utility>

#include "common/log.h"
#include "common/text.h"

namespace velmora::vst3 {
namespace {

constexpr std::string_view kTarget = "velmora_studio_lib::vst3::host";

// A text for the flat interface: NUL-terminated, so a NUL inside cannot pass.
Result<std::string> c_text(std::string_view text, std::string_view what) {
    // A reader of a C string stops at the first NUL, so "ab\0c" would arrive as "ab"; it is
    // refused here, with position 2 in the error.
    const auto nul = text.find('\0');
    if (nul != std::string_view::npos)
        return err(fmt::format("{} invalid: nul byte found in provided data at position: {}", what, nul));
    return std::string(text);
}

}  // namespace

BridgePlugin::BridgePlugin(std::string name, BridgeInstance* handle, double sample_rate)
    : name_(std::move(name)), handle_(handle), sample_rate_(sample_rate) {}

// Leaves the source with a null handle, so its destructor unloads nothing and the plug-in keeps a
// single owner.
BridgePlugin::BridgePlugin(BridgePlugin&& other) noexcept
    : name_(std::move(other.name_)),
      handle_(std::exchange(other.handle_, nullptr)),
      sample_rate_(other.sample_rate_),
      max_block_size_(other.max_block_size_) {}

BridgePlugin& BridgePlugin::operator=(BridgePlugin&& other) noexcept {
    if (this != &other) {
        // The plug-in held so far has to go first, or its handle would be lost. The
        // self-assignment test above keeps this from unloading the very plug-in being assigned.
        unload();
        name_ = std::move(other.name_);
        handle_ = std::exchange(other.handle_, nullptr);
        sample_rate_ = other.sample_rate_;
        max_block_size_ = other.max_block_size_;
    }
    return *this;
}

BridgePlugin::~BridgePlugin() { unload(); }

void BridgePlugin::unload() {
    if (!handle_) return;
    log::info(kTarget, "Bridge: entlade Plugin '{}'", name_);
    // Clears the handle while passing it on, so a repeated call returns at the test above.
    vel_vst3_unload(std::exchange(handle_, nullptr));
}

// Call it on the thread of the failing call and before the next bridge call there: the text is
// kept per thread, and a later failure may replace it.
std::string bridge_error_text() {
    const char* text = vel_vst3_last_error();
    if (!text) return "(unbekannter Fehler)";
    return lossy_utf8(text);
}

Result<BridgePlugin> load_plugin(const std::filesystem::path& bundle_path, std::string_view cid_hex,
                                 std::string_view name, double sample_rate) {
    const std::string path_text = lossy_utf8(bundle_path.native());
    auto path = c_text(path_text, "bundle_path");
    if (!path) return err(path.error());
    auto cid = c_text(cid_hex, "cid_hex");
    if (!cid) return err(cid.error());
    auto plugin_name = c_text(name, "name");
    if (!plugin_name) return err(plugin_name.error());

    log::info(kTarget, "Bridge: lade VST3-Plugin '{}' aus {}", *plugin_name, *path);
    BridgeInstance* handle = vel_vst3_load(path->c_str(), cid->c_str(), sample_rate, plugin_name->c_str());
    if (!handle) return err("vel_vst3_load fehlgeschlagen: " + bridge_error_text());
    log::info(kTarget, "Bridge: Plugin '{}' geladen (SR={}Hz)", *plugin_name, sample_rate);
    return BridgePlugin(std::move(*plugin_name), handle, sample_rate);
}

Result<std::vector<uint8_t>> get_state(const BridgePlugin& plugin) {
    uint8_t* data = nullptr;
    uint64_t size = 0;
    if (vel_vst3_get_state(plugin.handle(), &data, &size) != 0)
        return err("get_state: " + bridge_error_text());
    // The block belongs to the bridge, so its bytes are copied out before it is given back.
    std::vector<uint8_t> bytes(data, data + size);
    vel_vst3_free_state(data);
    return bytes;
}

Status set_state(const BridgePlugin& plugin, std::span<const uint8_t> bytes) {
    // The bridge reads the caller's bytes in place, so they have to stay valid and unchanged until
    // the call returns.
    if (vel_vst3_set_state(plugin.handle(), bytes.data(), bytes.size()) != 0)
        return err("set_state: " + bridge_error_text());
    return ok_status();
}

Status open_view(const BridgePlugin& plugin) { return open_view(plugin.handle(), plugin.name()); }

Status open_view(BridgeInstance* handle, std::string_view name) {
    log::info(kTarget, "Bridge: open_view('{}') wird aufgerufen", name);
    const int32_t rc = vel_vst3_open_editor(handle);
    if (rc != 0) {
        const std::string text = bridge_error_text();
        log::warn(kTarget, "Bridge: open_view fehlgeschlagen rc={} err={}", rc, text);
        return err("open_view: " + text);
    }
    log::info(kTarget, "Bridge: open_view('{}') erfolgreich", name);
    return ok_status();
}

}  // namespace velmora::vst3
