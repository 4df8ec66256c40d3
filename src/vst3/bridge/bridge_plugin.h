// The program's side of the host bridge: BridgePlugin owns one bridge instance and unloads it when
// it goes; the operations turn the bridge's result codes and per-thread texts into messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "vst3/bridge/bridge.h"

namespace velmora::vst3 {

class BridgePlugin {
  public:
    BridgePlugin(std::string name, BridgeInstance* handle, double sample_rate);
    BridgePlugin(BridgePlugin&& other) noexcept;
    BridgePlugin& operator=(BridgePlugin&& other) noexcept;
    BridgePlugin(const BridgePlugin&) = delete;
    BridgePlugin& operator=(const BridgePlugin&) = delete;
    // Unloads the plug-in on the destroying thread, which should be the editor thread.
    ~BridgePlugin();

    const std::string& name() const { return name_; }
    BridgeInstance* handle() const { return handle_; }
    double sample_rate() const { return sample_rate_; }
    std::size_t max_block_size() const { return max_block_size_; }

  private:
    void unload();

    std::string name_;
    BridgeInstance* handle_ = nullptr;
    double sample_rate_ = 0;
    std::size_t max_block_size_ = 1024;
};

Result<BridgePlugin> load_plugin(const std::filesystem::path& bundle_path, std::string_view cid_hex,
                                 std::string_view name, double sample_rate);
Result<std::vector<uint8_t>> get_state(const BridgePlugin& plugin);
Status set_state(const BridgePlugin& plugin, std::span<const uint8_t> bytes);
Status open_view(const BridgePlugin& plugin);
// The same for a plug-in whose handle and name the caller read under its holder's lock.
Status open_view(BridgeInstance* handle, std::string_view name);

// The calling thread's bridge error text as UTF-8, or "(unbekannter Fehler)" when there is none.
std::string bridge_error_text();

}  // namespace velmora::vst3
