// Capture of what one application's process tree plays (include mode), or of everything the system
// plays except that tree (exclude mode), always as 48000 Hz stereo float.
//
// Each application stream (sink input) that belongs to the capture gets a monitor stream of its own
// (pa_stream_set_monitor_stream), delivered at 48000 Hz stereo float by the server. A clock stream
// on the default sink's monitor paces the mix: each time it delivers N frames, N frames are taken
// from every monitored stream, added up and queued as one packet for the capture thread; the clock's
// own data are discarded. So the capture runs at the sink's pace and delivers silent packets while
// nothing of interest plays.
//
// The clock stream has a server connection of its own. In one connection with the monitored
// streams, PipeWire's PulseAudio server, running a processing quantum longer than the clock's
// fragments, handed on a monitored stream of the clock's sink irregularly (at first a little slow,
// then half a second at once); on a connection of its own the stream comes once per quantum. The
// clock's thread mixes with the monitored streams' loop locked (lock order: clock loop, then that
// loop; never the other way round).
//
// Sink-input events keep the set current: streams that start later (also from children that the
// process starts later) are added, ended ones dropped. Client events keep the clients' process ids
// current, which a stream without one of its own belongs by (see sink_inputs.h). The server kills the monitor
// streams of a sink input that moves to another sink; the change event that follows the move attaches a new
// one.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/result.h"
#include "platform/pulse/jitter_buffer.h"
#include "platform/pulse/packet_queue.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/sink_inputs.h"

namespace velmora::pulse {

enum class TreeMode { Include, Exclude };

inline constexpr uint32_t kLoopbackRate = 48000;

class ProcessLoopback {
  public:
    // Connects, finds the streams of the capture and starts monitoring them. Every wait is bounded;
    // a pid that names no running process fails.
    static Result<std::unique_ptr<ProcessLoopback>> open(uint32_t pid, TreeMode mode);
    ~ProcessLoopback();

    ProcessLoopback(const ProcessLoopback&) = delete;
    ProcessLoopback& operator=(const ProcessLoopback&) = delete;

    // Packets are queued only between start and stop. Start fails once the connection has failed.
    Status start();
    void stop();

    // For the capture thread: the frames of the next packet (0 = none ready) or the failure text.
    Result<uint32_t> next_packet_frames() { return queue_.next_frames(); }
    std::optional<Packet> take_packet() { return queue_.pop(); }

    // Sink inputs monitored right now (for logs and tests).
    size_t monitored_count();

  private:
    struct Tap;

    ProcessLoopback(uint32_t pid, TreeMode mode);

    bool belongs(const SinkInput& input) const;
    // The calls below run with the loop locked.
    void on_sink_input(const SinkInput& input);
    void attach(uint32_t sink_input, uint32_t sink);
    void detach(uint32_t sink_input);
    void query_sink_input(uint32_t index);
    void query_sink(uint32_t index);
    void query_client(uint32_t index);
    void on_clock_frames(size_t frames);
    bool a_stream_runs_dry(size_t frames, bool with_reserve) const;
    Packet mix_packet(size_t frames);
    Status connect_clock(const std::string& monitor_source);

    static void on_subscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* self);
    static void on_tap_state(pa_stream* s, void* tap);
    static void on_tap_read(pa_stream* s, size_t bytes, void* tap);
    static void on_clock_state(pa_stream* s, void* self);
    static void on_clock_read(pa_stream* s, size_t bytes, void* self);

    const uint32_t pid_;
    const TreeMode mode_;
    std::unique_ptr<Connection> conn_;        // the monitored streams and the events
    std::unique_ptr<Connection> clock_conn_;  // the clock stream only
    // Loop thread (or loop locked):
    std::map<uint32_t, std::unique_ptr<Tap>> taps_;            // by sink-input index
    std::map<uint32_t, uint32_t> monitor_of_sink_;             // sink index -> its monitor source index
    std::map<std::string, std::string> monitor_name_of_sink_;  // sink name -> monitor source name
    ClientPids client_pids_;
    std::map<uint32_t, uint32_t> client_of_input_;  // sink input -> client, for streams without a pid
    bool closing_ = false;                          // set under the loop lock before the streams go
    pa_stream* clock_ = nullptr;                    // clock loop
    std::atomic<int> clock_state_{PA_STREAM_UNCONNECTED};
    std::atomic<bool> started_{false};
    size_t owed_frames_ = 0;  // clock frames not yet mixed: a monitored stream came late
    PacketQueue queue_;
};

}  // namespace velmora::pulse
