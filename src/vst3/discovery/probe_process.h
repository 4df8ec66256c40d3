// Running the probe program for one plug-in module and reading its answer. A probe that crashes, does
// not answer in time or answers something unreadable becomes a failure with a clear reason; the program
// itself never runs the module's code.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "vst3/discovery/plugin_info.h"

namespace velmora::vst3 {

inline constexpr std::chrono::seconds kProbeTimeout{10};

// The probe program built with the program: "velmora-vst3-probe" beside the running executable.
std::filesystem::path probe_program();

// Runs `program ENTRY BINARY` in a process group of its own and waits up to `timeout` for it to end.
// The answer's plug-ins carry `entry` and `binary` as their path texts. When the time runs out, the
// whole process group is killed.
Result<std::vector<PluginInfo>> run_probe(const std::filesystem::path& program,
                                          const std::filesystem::path& entry,
                                          const std::filesystem::path& binary,
                                          std::chrono::milliseconds timeout = kProbeTimeout);

}  // namespace velmora::vst3
