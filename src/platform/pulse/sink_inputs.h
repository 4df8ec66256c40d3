// Sink inputs: the playback streams of applications on the sound server. They stand for the
// applications that have audio: the process id and the name come from the properties the client
// library of each application sets, a corked (paused) stream is an inactive application.
//
// An application that talks to PipeWire directly (not through libpulse) has its process id only on
// its client, not on its stream; so the stream's application.process.id counts, else its client's.
// (pipewire.sec.pid is no help: for a libpulse client it is the PulseAudio server's own process.)
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/pulse/pulse_connection.h"

namespace velmora::pulse {

struct SinkInput {
    uint32_t index = PA_INVALID_INDEX;
    uint32_t sink = PA_INVALID_INDEX;     // PA_INVALID_INDEX while the stream moves between sinks
    uint32_t client = PA_INVALID_INDEX;   // the client that owns the stream, if any
    std::optional<uint32_t> pid;          // application.process.id of the stream, else of its client
    std::optional<std::string> app_name;  // application.name
    bool corked = false;
};

// The stream's own properties; the pid still needs its client when the stream has none.
SinkInput sink_input_from_info(const pa_sink_input_info& info);

// application.process.id in a property list; absent when missing or not a number.
std::optional<uint32_t> process_id_property(const pa_proplist* props);

// The process ids of the server's clients, by client index.
class ClientPids {
  public:
    void update(const pa_client_info& info);
    void set(uint32_t client, std::optional<uint32_t> pid);
    void erase(uint32_t client) { pids_.erase(client); }
    // Gives a stream without a process id of its own the one of its client.
    void resolve(SinkInput& input) const;

  private:
    std::map<uint32_t, uint32_t> pids_;
};

// Every client's process id, over an open connection.
Result<ClientPids> list_client_pids(Connection& conn);

// Every sink input in the server's order, its pid resolved, over an open connection.
Result<std::vector<SinkInput>> list_sink_inputs(Connection& conn);

// The same over a short-lived connection of its own.
Result<std::vector<SinkInput>> list_sink_inputs();

}  // namespace velmora::pulse
