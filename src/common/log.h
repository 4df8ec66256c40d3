// Logging: records with a level and a target go to standard error through one filter.
//
// VELMORA_LOG holds the filter: comma-separated items, each a level ("info") or "target=level"
// ("velmora_studio_lib::audio=debug"); the item whose target is the longest prefix of a record's
// target decides, a bare level is the fallback; unset means "warn". VELMORA_LOG_STYLE is "always"
// (colour), "never" (plain) or anything else (colour only on a terminal).
// Control characters in a record are written as escapes (escape_control_chars), so one record is
// always one line. Never pass a password, key or token to a log call.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

// Well-known targets.
inline constexpr std::string_view kApp = "velmora_studio";
inline constexpr std::string_view kLib = "velmora_studio_lib";
inline constexpr std::string_view kAudio = "velmora_studio_lib::audio";
inline constexpr std::string_view kStreaming = "velmora_studio_lib::streaming";
inline constexpr std::string_view kVst3 = "velmora_studio_lib::vst3";
inline constexpr std::string_view kCore = "velmora_studio_lib::core";

// Installs the facility from the two environment variables. Safe to call more than once (later calls
// re-read the variables); records logged before the first call use the default filter.
void init_from_env();

// Parsed filter, exposed for tests.
class Filter {
  public:
    static Filter parse(std::string_view spec);
    bool enabled(Level level, std::string_view target) const;

  private:
    Level fallback_ = Level::Warn;
    std::vector<std::pair<std::string, Level>> targets_;
};

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Trace, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Error, target, f, std::forward<Args>(args)...);
}

}  // namespace velmora::log
