// Sink inputs: the playback streams of applications on the sound server. They stand for the
// applications that have audio: the process id and the name come from the properties the client
// library of each application sets, a corked (paused) stream is an inactive application.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/pulse/pulse_connection.h"

namespace velmora::pulse {

struct SinkInput {
    uint32_t index = PA_INVALID_INDEX;
    uint32_t sink = PA_INVALID_INDEX;     // PA_INVALID_INDEX while the stream moves between sinks
    std::optional<uint32_t> pid;          // application.process.id
    std::optional<std::string> app_name;  // application.name
    bool corked = false;
};

SinkInput sink_input_from_info(const pa_sink_input_info& info);

// Every sink input in the server's order, over an open connection.
Result<std::vector<SinkInput>> list_sink_inputs(Connection& conn);

// The same over a short-lived connection of its own.
Result<std::vector<SinkInput>> list_sink_inputs();

}  // namespace velmora::pulse
