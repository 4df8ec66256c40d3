/*
 * Filters log records by level and target and writes those that pass to standard error as single
 * lines stamped in UTC. One process-wide facility, built on first use, holds the parsed filter and
 * the colour sink, and the entry points fetch it through facility() before they lock g_mutex
 * themselves. init_from_env swaps in a new filter and colour mode under that lock, and enabled
 * reads the filter under it. write does no filtering: the log template asks enabled first and
 * formats the message only when the answer is yes.
 */
#include "common/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/text.h"

namespace velmora::log {

namespace {

// Trimming and case folding come first, so " WARN " and "warning" both give Level::Warn. An empty
// or unknown word gives nullopt, by which Filter::parse tells a level from a target name.
std::optional<Level> parse_level(std::string_view s) {
    std::string l = ascii_lower(trim(s));
    if (l == "trace") return Level::Trace;
    if (l == "debug") return Level::Debug;
    if (l == "info") return Level::Info;
    if (l == "warn" || l == "warning") return Level::Warn;
    if (l == "error") return Level::Error;
    if (l == "off") return Level::Off;
    return std::nullopt;
}

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
        case Level::Off:
            return spdlog::level::off;
    }
    return spdlog::level::off;
}

struct Facility {
    Filter filter = Filter::parse("warn");
    std::unique_ptr<spdlog::sinks::stderr_color_sink_mt> sink;
};

std::mutex g_mutex;
Facility* g_facility = nullptr;  // replaced under g_mutex, never freed (records may be in flight)

// The lock is released before the pointer is returned, so callers can take g_mutex afterwards.
// Calling this while already holding g_mutex would deadlock, because std::mutex is not recursive.
Facility* facility() {
    std::lock_guard lock(g_mutex);
    if (!g_facility) {
        auto* f = new Facility();
        f->sink = std::make_unique<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
        // %^ and %$ enclose the coloured part, here the level alone, and %n prints the target that
        // write passes as the logger name. The literal Z is true only because the formatter is set
        // to UTC.
        f->sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n] %v", spdlog::pattern_time_type::utc));
        g_facility = f;
    }
    return g_facility;
}

}  // namespace

Filter Filter::parse(std::string_view spec) {
    Filter f;
    f.fallback_ = Level::Warn;
    for (std::string_view item : split(spec, ',')) {
        item = trim(item);
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto l = parse_level(item)) {
                f.fallback_ = *l;
            } else {
                // A bare target name enables everything below it.
                f.targets_.emplace_back(std::string(item), Level::Trace);
            }
            continue;
        }
        auto l = parse_level(item.substr(eq + 1));
        if (!l) continue;  // unreadable items are ignored
        // An item such as "=debug" stores an empty prefix, which matches every target and so takes
        // precedence over the fallback.
        f.targets_.emplace_back(std::string(trim(item.substr(0, eq))), *l);
    }
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    Level limit = fallback_;
    size_t best = 0;
    bool matched = false;
    for (const auto& [prefix, l] : targets_) {
        // This is a plain text prefix with no regard for "::", so "velmora_studio" also matches
        // "velmora_studio_lib::audio". substr clamps to the target's length, so a shorter target
        // simply compares unequal.
        if (target.substr(0, prefix.size()) != prefix) continue;
        // Two matching prefixes of equal length are the same text, so >= lets the later of two
        // duplicate items win.
        if (!matched || prefix.size() >= best) {
            best = prefix.size();
            limit = l;
            matched = true;
        }
    }
    // Off is the highest enumerator, so without the first test a record passed with Level::Off
    // would get through a filter set to off.
    return limit != Level::Off && level >= limit;
}

void init_from_env() {
    Facility* f = facility();
    const char* spec = std::getenv("VELMORA_LOG");
    Filter filter = Filter::parse(spec && *spec ? spec : "warn");
    const char* style = std::getenv("VELMORA_LOG_STYLE");
    std::string s = style ? ascii_lower(style) : "";
    std::lock_guard lock(g_mutex);
    f->filter = std::move(filter);
    if (s == "always")
        f->sink->set_color_mode(spdlog::color_mode::always);
    else if (s == "never")
        f->sink->set_color_mode(spdlog::color_mode::never);
    else
        f->sink->set_color_mode(spdlog::color_mode::automatic);
}

bool enabled(Level level, std::string_view target) {
    Facility* f = facility();
    std::lock_guard lock(g_mutex);
    return f->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    Facility* f = facility();
    // Records carry text from outside (titles, names, servers' answers): escaped here, once for all of
    // them, so that no such text can end a record early, forge one or send a terminal its controls.
    const std::string one_line = escape_control_chars(message);
    // log_msg keeps views of the target and the text, so one_line has to stay alive until the sink
    // has returned.
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                 spdlog::string_view_t(one_line.data(), one_line.size()));
    f->sink->log(msg);
}

}  // namespace velmora::log
