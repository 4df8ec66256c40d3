/*
 * Keeps the pid and name of the left-out application in AudioState, each field under its own
 * mutex. The two mutexes are taken one after the other and never held together, so there is no
 * lock order between them to keep.
 */
#include "core/main_capture_exclude.h"

#include "common/log.h"

namespace velmora {

MainCaptureExclude read_main_capture_exclude(AudioState& state) {
    MainCaptureExclude e;
    {
        std::lock_guard lock(state.exclude_pid_mutex);
        e.pid = state.exclude_pid;
    }
    std::lock_guard lock(state.exclude_name_mutex);
    e.name = state.exclude_name;
    return e;
}

namespace {

// Both fields empty means that exclude mode is off.
void store(AudioState& state, std::optional<uint32_t> pid, std::optional<std::string> name) {
    {
        std::lock_guard lock(state.exclude_pid_mutex);
        state.exclude_pid = pid;
    }
    std::lock_guard lock(state.exclude_name_mutex);
    state.exclude_name = std::move(name);
}

}  // namespace

void set_main_capture_exclude(AudioState& state, uint32_t pid, std::string name,
                              const std::function<void()>& close_editors) {
    // The setting is stored before the capture stops, so a capture started afterwards finds the
    // new one. Both locks are released again when close_editors runs.
    store(state, pid, std::move(name));
    close_editors();
    stop_main_capture(state);
    log::info(log::kLib,
              "Haupt-Capture Exclude-Mode aktiviert (pid={}). Capture wurde gestoppt, bitte neu starten.",
              pid);
}

void clear_main_capture_exclude(AudioState& state, const std::function<void()>& close_editors) {
    store(state, std::nullopt, std::nullopt);
    close_editors();
    stop_main_capture(state);
    log::info(log::kLib,
              "Haupt-Capture Exclude-Mode deaktiviert. Capture wurde gestoppt, bitte neu starten.");
}

}  // namespace velmora
