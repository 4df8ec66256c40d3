// Where the discovery tests find the test plug-ins and the program's tools.
#pragma once

#include <filesystem>
#include <string>

namespace velmora::vst3::testing {

inline std::filesystem::path plugin_bundle(const std::string& name) {
    return std::filesystem::path(VELMORA_TEST_PLUGIN_DIR) / (name + ".vst3");
}

// The module file inside a test bundle.
inline std::filesystem::path plugin_binary(const std::string& name) {
    return plugin_bundle(name) / "Contents" / "x86_64-linux" / (name + ".so");
}

}  // namespace velmora::vst3::testing
