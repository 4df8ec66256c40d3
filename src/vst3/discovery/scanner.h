// The plug-in scanner: walks the standard VST3 folders and the user's custom folders, reads every
// plug-in entry's classes through the probe program, and answers the audio processor classes sorted by
// vendor and name, with every entry that could not be read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "vst3/discovery/plugin_info.h"
#include "vst3/discovery/probe_process.h"

namespace velmora::vst3 {

inline constexpr std::string_view kScannerLog = "velmora_studio_lib::vst3::scanner";

struct ScanError {
    std::string path;    // the plug-in entry
    std::string reason;  // why it could not be read
    bool operator==(const ScanError&) const = default;
};

struct ScanResult {
    std::vector<PluginInfo> plugins;         // sorted by vendor, then name
    std::vector<ScanError> errors;           // in the order the walk met the entries
    std::vector<std::string> scanned_paths;  // every root, existing or not
};

json::Value to_json(const ScanResult& result);

// How the scan reads one module: the probe program and its time limit.
struct ProbeSettings {
    std::filesystem::path program = probe_program();
    std::chrono::milliseconds timeout = kProbeTimeout;
};

// /usr/lib/vst3, /usr/local/lib/vst3, ~/.vst3 (only when HOME is set), then the custom paths as stored.
std::vector<std::filesystem::path> scan_roots(const std::vector<std::string>& custom_paths);

// Never fails: every problem is a ScanError or a debug log line.
ScanResult scan_plugins(const std::vector<std::string>& custom_paths, const ProbeSettings& probe = {});

// Scans the given roots in order; scan_plugins with its roots.
ScanResult scan_roots_now(const std::vector<std::filesystem::path>& roots, const ProbeSettings& probe = {});

// Walks one folder: an entry whose name ends in ".vst3" (any letter case) is probed and never entered;
// other folders (links followed) are walked one level deeper, up to depth 8.
void walk_scan_dir(const std::filesystem::path& folder, ScanResult& result, uint32_t depth,
                   const ProbeSettings& probe = {});

// Finds the module of one plug-in entry (the file itself, or Contents/<arch>-linux/<name>.so of a
// bundle folder) and reads its classes through the probe program.
Result<std::vector<PluginInfo>> probe_bundle(const std::filesystem::path& entry,
                                             const ProbeSettings& probe = {});

// Stable sort by lower-cased vendor, then lower-cased name, compared byte by byte as UTF-8.
void sort_plugins(std::vector<PluginInfo>& plugins);

}  // namespace velmora::vst3
