// The applications that have audio right now, for the page's choice of an application source or of
// the application to leave out of the main capture (command list_audio_apps).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/pulse/sink_inputs.h"

namespace velmora {

struct AudioSession {
    uint32_t pid = 0;
    std::string name;                         // file name of the process image, or "pid-{pid}"
    std::optional<std::string> display_name;  // the application's own name; absent when empty
    bool is_active = false;                   // playing rather than paused

    bool operator==(const AudioSession&) const = default;
};

json::Value audio_session_json(const AudioSession& s);

// One session per stream, in the server's order; streams without a process id and those of the
// process `own_pid` are left out. `image_name` answers the file name of a process image.
std::vector<AudioSession> sessions_from_sink_inputs(
    const std::vector<pulse::SinkInput>& inputs, uint32_t own_pid,
    const std::function<std::optional<std::string>(uint32_t)>& image_name);

// One entry per process (the first one met), then playing before paused, each group by the
// lower-cased name; equal names stay in pid order.
std::vector<AudioSession> order_audio_sessions(std::vector<AudioSession> sessions);

// The whole listing; on a failure it logs a warning and answers an empty list.
std::vector<AudioSession> list_audio_sessions();

}  // namespace velmora
