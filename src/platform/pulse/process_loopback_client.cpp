/*
 * Mixes the audio of selected sink inputs into packets, at the pace of a second stream whose bytes
 * are merely counted. Setup subscribes to events, then lists sinks, clients and sink inputs, and
 * connects the clock last. From then on two loop threads share the work: one fills the buffer of
 * each tap and keeps the set of taps current, the other turns clock frames into packets for
 * queue_. The taps and the maps are guarded by the loop lock of conn_, which the clock's thread
 * takes on top of its own.
 */
#include "platform/pulse/process_loopback_client.h"

#include <fmt/format.h>

#include "common/log.h"
#include "platform/pulse/process_tree.h"

namespace velmora::pulse {

namespace {

constexpr std::string_view kTarget = "velmora_studio_lib::app_loopback";

// Fragments of about 10 ms (the server's default would deliver blocks of up to two seconds).
constexpr uint32_t kFragmentFrames = kLoopbackRate / 100;
// What a monitored stream keeps while the mix does not read it (before start): the newest second.
constexpr size_t kTapLimitFrames = kLoopbackRate;
// The longest the mix waits for a monitored stream that came late.
constexpr size_t kLongestWaitFrames = kLoopbackRate / 4;
// The capture thread may fall 200 ms behind before the oldest packets go, besides what a wait for a
// late stream releases at once.
constexpr size_t kQueueFrames = 20 * kFragmentFrames + kLongestWaitFrames;

pa_sample_spec stereo_spec() { return pa_sample_spec{PA_SAMPLE_FLOAT32NE, kLoopbackRate, 2}; }
// One channel is enough to count time, and a frame is then a single float, so on_clock_read gets
// frames by dividing by sizeof(float).
pa_sample_spec clock_spec() { return pa_sample_spec{PA_SAMPLE_FLOAT32NE, kLoopbackRate, 1}; }

// The value -1 leaves a field to the server; tlength, prebuf and minreq matter for playback only.
// The fragment size is in bytes: 480 frames make 3840 bytes for the stereo streams and 1920 for
// the mono clock.
pa_buffer_attr record_attr(const pa_sample_spec& spec) {
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(kFragmentFrames * pa_frame_size(&spec));
    return attr;
}

// Needs the loop lock. The callbacks go before the disconnect, so that its state change does not
// reach an owner that is being taken down. The pointer is nulled, which makes a second call
// harmless.
void release_stream(pa_stream*& s) {
    if (!s) return;
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
    s = nullptr;
}

// Reads everything the stream holds; `take(data, bytes)` gets null data for a hole.
template <typename Take>
void drain(pa_stream* s, Take take) {
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        // A hole has null data but a byte count, and must be dropped like real data. Zero bytes
        // mean an empty buffer, where a drop is not allowed. The data are valid until the drop, so
        // take has to use them before it returns.
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        take(data, bytes);
        pa_stream_drop(s);
    }
}

// State of one operation waited for on the command thread.
struct Waiter {
    std::atomic<bool> done{false};
    Signal* signal = nullptr;
    // done is set before the notification, so that the woken thread finds its condition true.
    void finish() {
        done = true;
        signal->notify();
    }
};

}  // namespace

// The stream callbacks hold a raw pointer to the Tap. It lives on the heap, so its address stays
// the same when the owning pointer moves into taps_.
struct ProcessLoopback::Tap {
    ProcessLoopback* owner;
    uint32_t sink_input;
    uint32_t sink;
    pa_stream* stream = nullptr;
    bool alive = true;  // false once the server ended the monitor stream
    JitterBuffer buffer{ReservePacer::limits_for_rate(kLoopbackRate), kTapLimitFrames};
};

ProcessLoopback::ProcessLoopback(uint32_t pid, TreeMode mode)
    : pid_(pid), mode_(mode), queue_(kQueueFrames) {}

// Each early return destroys the half-built object; the destructor therefore checks which
// connections exist. Locks are held in inner scopes, so they are released before it runs and takes
// them again.
Result<std::unique_ptr<ProcessLoopback>> ProcessLoopback::open(uint32_t pid, TreeMode mode) {
    if (!process_exists(pid)) return err(fmt::format("kein laufender Prozess mit PID {}", pid));
    std::unique_ptr<ProcessLoopback> self(new ProcessLoopback(pid, mode));
    auto conn = Connection::open("velmora-pa-app");
    if (!conn) return err(conn.error());
    self->conn_ = std::move(*conn);
    auto clock_conn = Connection::open("velmora-pa-clock");
    if (!clock_conn) return err(clock_conn.error());
    self->clock_conn_ = std::move(*clock_conn);
    Connection& c = *self->conn_;
    PacketQueue* queue = &self->queue_;
    for (Connection* each : {&c, self->clock_conn_.get()})
        each->on_context_failure(
            [queue](const std::string& text) { queue->fail("PulseAudio-Verbindung verloren: " + text); });

    {
        Connection::Lock lock(c);
        // Subscribing comes before the listings, so a stream that starts in between is still
        // reported by an event. Listing first would leave a gap in which it could be missed.
        pa_context_set_subscribe_callback(c.context(), &ProcessLoopback::on_subscription, self.get());
        auto mask = static_cast<pa_subscription_mask_t>(
            PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_CLIENT);
        pa_operation* op = pa_context_subscribe(c.context(), mask, nullptr, nullptr);
        if (!op) return err("PulseAudio-Abonnement: " + c.last_error());
        pa_operation_unref(op);
    }

    // The sinks and their monitors, then the default sink whose monitor becomes the clock.
    struct SinkListing : Waiter {
        ProcessLoopback* self;
    } sinks;
    sinks.signal = &c.signal();
    sinks.self = self.get();
    Status st = c.run_operation(
        [&] {
            return pa_context_get_sink_info_list(
                c.context(),
                [](pa_context*, const pa_sink_info* info, int eol, void* p) {
                    auto* l = static_cast<SinkListing*>(p);
                    // eol is nonzero at the end of the list and also on an error, and info is null
                    // in both cases, so this check has to precede any use of info.
                    if (eol) return l->finish();
                    // Two maps serve two lookups: a sink input names its sink by index, while the
                    // server names the default sink by its name.
                    l->self->monitor_of_sink_[info->index] = info->monitor_source;
                    l->self->monitor_name_of_sink_[info->name] = info->monitor_source_name;
                },
                &sinks);
        },
        sinks.done, "Sinks");
    if (!st) return err(st.error());

    struct ServerInfo : Waiter {
        std::string default_sink;
    } server;
    server.signal = &c.signal();
    st = c.run_operation(
        [&] {
            return pa_context_get_server_info(
                c.context(),
                [](pa_context*, const pa_server_info* info, void* p) {
                    auto* s = static_cast<ServerInfo*>(p);
                    // The string is copied because info is valid only during the callback.
                    if (info && info->default_sink_name) s->default_sink = info->default_sink_name;
                    s->finish();
                },
                &server);
        },
        server.done, "Server-Info");
    if (!st) return err(st.error());
    std::string clock_source;
    {
        // The subscription is already active, so the loop thread may be changing the map at this
        // moment.
        Connection::Lock lock(c);
        auto it = self->monitor_name_of_sink_.find(server.default_sink);
        if (it == self->monitor_name_of_sink_.end()) return err("kein Standard-Ausgabegerät vorhanden");
        clock_source = it->second;
    }

    // The clients first: a stream without a pid of its own belongs by its client's.
    auto clients = list_client_pids(c);
    if (!clients) return err(clients.error());
    {
        Connection::Lock lock(c);
        self->client_pids_ = std::move(*clients);
    }
    auto inputs = list_sink_inputs(c);
    if (!inputs) return err(inputs.error());
    {
        Connection::Lock lock(c);
        // An event may already have attached a stream of this list; on_sink_input leaves a live
        // tap on the same sink alone, so the overlap causes no duplicate.
        for (const SinkInput& input : *inputs) self->on_sink_input(input);
    }

    st = self->connect_clock(clock_source);
    if (!st) return err(st.error());
    log::info(kTarget, "Process-Loopback bereit: pid={} mode={} streams={}", pid,
              mode == TreeMode::Include ? "include" : "exclude", self->monitored_count());
    return self;
}

ProcessLoopback::~ProcessLoopback() {
    // The clock first: its thread mixes from the monitored streams.
    if (clock_conn_) {
        {
            // Taking this lock waits for a clock callback that is still running, and that callback
            // may itself be waiting for the lock of conn_. Holding conn_ here as well, taken
            // first, could therefore deadlock.
            Connection::Lock lock(*clock_conn_);
            release_stream(clock_);
        }
        clock_conn_.reset();
    }
    if (!conn_) return;
    {
        Connection::Lock lock(*conn_);
        // Replies to queries sent earlier can still arrive with this object as their argument
        // until the connection is gone. The flag makes them return without attaching new taps.
        closing_ = true;
        pa_context_set_subscribe_callback(conn_->context(), nullptr, nullptr);
        for (auto& [index, tap] : taps_) release_stream(tap->stream);
        taps_.clear();
    }
    // Disconnects and stops the loop thread while the members above still exist.
    conn_.reset();
}

Status ProcessLoopback::start() {
    if (auto failure = queue_.failure()) return err(*failure);
    if (clock_state_.load() != PA_STREAM_READY) return err("Takt-Stream läuft nicht");
    started_ = true;
    return ok_status();
}

// Packets already queued can still be taken. The clock keeps running, and its next read drops the
// owed frames and goes back to draining the taps.
void ProcessLoopback::stop() { started_ = false; }

size_t ProcessLoopback::monitored_count() {
    Connection::Lock lock(*conn_);
    size_t n = 0;
    // A tap whose stream has ended stays in the map until it is detached or replaced, so the size
    // of the map could be too high.
    for (auto& [index, tap] : taps_) n += tap->alive ? 1 : 0;
    return n;
}

// A stream without a known pid counts as outside the tree: include mode leaves it out, exclude
// mode captures it.
bool ProcessLoopback::belongs(const SinkInput& input) const {
    bool in_tree = input.pid && in_process_tree(*input.pid, pid_);
    return mode_ == TreeMode::Include ? in_tree : !in_tree;
}

void ProcessLoopback::on_sink_input(const SinkInput& given) {
    if (closing_) return;
    SinkInput input = given;
    if (!input.pid && input.client != PA_INVALID_INDEX) {
        // The client is remembered even if its pid is not known yet, so that query_client can have
        // this stream judged again when the pid arrives.
        client_of_input_[input.index] = input.client;
        client_pids_.resolve(input);
    }
    if (!belongs(input)) {
        detach(input.index);
        return;
    }
    // While a sink input moves it has no sink; the change event after the move brings the new one.
    if (input.sink == PA_INVALID_INDEX) return;
    auto it = taps_.find(input.index);
    if (it != taps_.end()) {
        // Change events also come for things like volume, and a live tap on the same sink must
        // survive them without a gap. If input 7 moves from sink 1 to sink 2, its tap has ended or
        // names sink 1, so it is replaced by one on sink 2.
        if (it->second->alive && it->second->sink == input.sink) return;
        detach(input.index);
    }
    attach(input.index, input.sink);
}

void ProcessLoopback::attach(uint32_t sink_input, uint32_t sink) {
    auto monitor = monitor_of_sink_.find(sink);
    if (monitor == monitor_of_sink_.end()) {
        log::warn(kTarget, "Process-Loopback: Sink {} von Stream {} unbekannt", sink, sink_input);
        return;
    }
    auto tap = std::make_unique<Tap>();
    tap->owner = this;
    tap->sink_input = sink_input;
    tap->sink = sink;
    pa_sample_spec spec = stereo_spec();
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    tap->stream = pa_stream_new(conn_->context(), "Velmora App-Loopback", &spec, &map);
    if (!tap->stream) {
        log::warn(kTarget, "Process-Loopback: Stream {}: {}", sink_input, conn_->last_error());
        return;
    }
    // This limits the recording to the one sink input instead of the whole sink, and it must be
    // set before the stream is connected.
    pa_stream_set_monitor_stream(tap->stream, sink_input);
    pa_stream_set_state_callback(tap->stream, &ProcessLoopback::on_tap_state, tap.get());
    pa_stream_set_read_callback(tap->stream, &ProcessLoopback::on_tap_read, tap.get());
    pa_buffer_attr attr = record_attr(spec);
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    // The server accepts a source index written as a decimal number in place of a name.
    std::string source = std::to_string(monitor->second);
    if (pa_stream_connect_record(tap->stream, source.c_str(), &attr, flags) < 0) {
        log::warn(kTarget, "Process-Loopback: Stream {}: {}", sink_input, conn_->last_error());
        release_stream(tap->stream);
        return;
    }
    log::debug(kTarget, "Process-Loopback: Stream {} auf Sink {} angehängt", sink_input, sink);
    // A tap enters the map only after the connect request succeeded. After a failure there is no
    // entry, so the next change event of this sink input tries again.
    taps_[sink_input] = std::move(tap);
}

void ProcessLoopback::detach(uint32_t sink_input) {
    auto it = taps_.find(sink_input);
    if (it == taps_.end()) return;
    // The stream goes first, since its callbacks point to the Tap that the erase destroys. Audio
    // still in the buffer is discarded with it.
    release_stream(it->second->stream);
    taps_.erase(it);
    log::debug(kTarget, "Process-Loopback: Stream {} abgehängt", sink_input);
}

void ProcessLoopback::query_sink_input(uint32_t index) {
    pa_operation* op = pa_context_get_sink_input_info(
        conn_->context(), index,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* p) {
            if (eol || !info) return;
            static_cast<ProcessLoopback*>(p)->on_sink_input(sink_input_from_info(*info));
        },
        this);
    // This gives up our reference only; the request continues and its reply comes later on the
    // loop thread. If the sink input has ended by then, the reply carries no info and nothing
    // changes.
    if (op) pa_operation_unref(op);
}

void ProcessLoopback::query_sink(uint32_t index) {
    pa_operation* op = pa_context_get_sink_info_by_index(
        conn_->context(), index,
        [](pa_context*, const pa_sink_info* info, int eol, void* p) {
            auto* self = static_cast<ProcessLoopback*>(p);
            if (eol || !info || self->closing_) return;
            self->monitor_of_sink_[info->index] = info->monitor_source;
            self->monitor_name_of_sink_[info->name] = info->monitor_source_name;
        },
        this);
    if (op) pa_operation_unref(op);
}

void ProcessLoopback::query_client(uint32_t index) {
    pa_operation* op = pa_context_get_client_info(
        conn_->context(), index,
        [](pa_context*, const pa_client_info* info, int eol, void* p) {
            auto* self = static_cast<ProcessLoopback*>(p);
            if (eol || !info || self->closing_) return;
            self->client_pids_.update(*info);
            // Streams of this client that were judged without its pid are judged again.
            for (auto& [input, client] : self->client_of_input_)
                if (client == info->index) self->query_sink_input(input);
        },
        this);
    if (op) pa_operation_unref(op);
}

void ProcessLoopback::on_subscription(pa_context*, pa_subscription_event_type_t type, uint32_t index,
                                      void* p) {
    auto* self = static_cast<ProcessLoopback*>(p);
    if (self->closing_) return;
    unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
        // A removed object can no longer be queried, so its entries are dropped by index. New and
        // changed objects both lead to a query, because the event itself carries no details.
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            self->client_of_input_.erase(index);
            self->detach(index);
        } else {
            self->query_sink_input(index);
        }
    } else if (facility == PA_SUBSCRIPTION_EVENT_CLIENT) {
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            self->client_pids_.erase(index);
        } else {
            self->query_client(index);
        }
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            self->monitor_of_sink_.erase(index);
        } else {
            self->query_sink(index);
        }
    }
}

// Runs inside the stream's own callback, so the tap is marked here and released later by detach.
// Until then mix_packet still takes what its buffer holds, but the mix no longer waits for it.
void ProcessLoopback::on_tap_state(pa_stream* s, void* p) {
    auto* tap = static_cast<Tap*>(p);
    pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        // The server ends the monitor streams of a sink input that moves; the change event that
        // follows the move attaches a new one.
        tap->alive = false;
        log::debug(kTarget, "Process-Loopback: Monitor von Stream {} beendet", tap->sink_input);
    }
}

void ProcessLoopback::on_tap_read(pa_stream* s, size_t, void* p) {
    auto* tap = static_cast<Tap*>(p);
    drain(s, [&](const void* data, size_t bytes) {
        // A stereo frame has 8 bytes, so 3840 bytes are 480 frames. Null data pass through as
        // silence, which keeps the stream's timing across a hole.
        tap->buffer.push(static_cast<const float*>(data), bytes / (2 * sizeof(float)));
    });
}

Status ProcessLoopback::connect_clock(const std::string& monitor_source) {
    Connection& c = *clock_conn_;
    {
        Connection::Lock lock(c);
        pa_sample_spec spec = clock_spec();
        clock_ = pa_stream_new(c.context(), "Velmora App-Loopback Takt", &spec, nullptr);
        if (!clock_) return err("Takt-Stream: " + c.last_error());
        pa_stream_set_state_callback(clock_, &ProcessLoopback::on_clock_state, this);
        pa_stream_set_read_callback(clock_, &ProcessLoopback::on_clock_read, this);
        pa_buffer_attr attr = record_attr(spec);
        // Unlike the taps, the clock is connected without PA_STREAM_DONT_MOVE, so the server may
        // move it to another source.
        if (pa_stream_connect_record(clock_, monitor_source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
            return err("Takt-Stream: " + c.last_error());
    }
    // The loop lock is released before this wait, since on_clock_state needs the loop to run.
    // Failed and terminated end the wait too, so that a refusal is reported without waiting for
    // the time limit.
    bool settled = c.signal().wait([&] {
        int s = clock_state_.load();
        return s == PA_STREAM_READY || s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED;
    });
    Connection::Lock lock(c);
    if (!settled) return err("Takt-Stream: keine Antwort vom PulseAudio-Server");
    if (clock_state_.load() != PA_STREAM_READY) return err("Takt-Stream: " + c.last_error());
    return ok_status();
}

// Runs on the clock's loop thread.
void ProcessLoopback::on_clock_state(pa_stream* s, void* p) {
    auto* self = static_cast<ProcessLoopback*>(p);
    // The exchange yields the previous state, which separates losing a running clock from failing
    // to connect. Only the former goes into the queue; connect_clock reports the latter to its
    // caller.
    int previous = self->clock_state_.exchange(pa_stream_get_state(s));
    int now = self->clock_state_.load();
    if (previous == PA_STREAM_READY && (now == PA_STREAM_FAILED || now == PA_STREAM_TERMINATED)) {
        self->queue_.fail("Takt-Stream beendet: " + self->clock_conn_->last_error());
    }
    self->clock_conn_->signal().notify();
}

// Runs on the clock's loop thread.
void ProcessLoopback::on_clock_read(pa_stream* s, size_t, void* p) {
    auto* self = static_cast<ProcessLoopback*>(p);
    size_t frames = 0;
    // Holes count like data, because they stand for elapsed time as well. Counting happens before
    // the second lock is taken, so the taps' loop is blocked only for the mixing.
    drain(s, [&](const void*, size_t bytes) { frames += bytes / sizeof(float); });
    if (frames == 0) return;
    Connection::Lock lock(*self->conn_);
    self->on_clock_frames(frames);
}

// A monitored stream whose fragments come later than its reserve covers (a busy machine, or a sound
// server that passes them on in bursts) holds the mix back instead of leaving a hole: the clock's
// frames are owed and mixed once every stream can fill them and has its reserve again, or once they
// have waited a quarter second (the late stream then gets its hole).
void ProcessLoopback::on_clock_frames(size_t frames) {
    if (!started_) {
        // Also before start the monitored streams are drained, so that start begins with fresh audio.
        owed_frames_ = 0;
        (void)mix_packet(frames);
        return;
    }
    // Read before the new frames are added, and kept for the whole loop. Once the mix has waited,
    // every live stream must hold its reserve on top of the portion, otherwise the next late
    // fragment would stall it again at once.
    const bool waited = owed_frames_ > 0;
    owed_frames_ += frames;
    while (owed_frames_ > 0) {
        // Owed frames leave in portions of the current fragment size: 960 owed with fragments of
        // 400 give packets of 400, 400 and 160.
        const size_t n = std::min(owed_frames_, frames);
        // With fragments of 480, 25 of them make 12000 and may still wait. The next one makes
        // 12480, so one portion is mixed regardless; that leaves 12000 owed, and the check applies
        // again. A stream that stays late thus costs one packet with a hole per tick, not the
        // whole backlog.
        if (owed_frames_ <= kLongestWaitFrames && a_stream_runs_dry(n, waited)) return;
        owed_frames_ -= n;
        queue_.push(mix_packet(n));
    }
}

bool ProcessLoopback::a_stream_runs_dry(size_t frames, bool with_reserve) const {
    // Ended taps are skipped, because nothing will refill them and they would hold back the other
    // streams.
    for (auto& [index, tap] : taps_)
        if (tap->alive && tap->buffer.runs_dry(frames, with_reserve)) return true;
    return false;
}

Packet ProcessLoopback::mix_packet(size_t frames) {
    Packet packet;
    // The zeros are needed because mix_into adds to what is there, and they remain wherever no tap
    // delivers. Sums are not clipped: two samples of 0.7 give 1.4.
    packet.samples.assign(frames * 2, 0.0f);
    size_t taken = 0;
    for (auto& [index, tap] : taps_) taken += tap->buffer.mix_into(packet.samples.data(), frames);
    // This depends on frames taken, not on their values: a hole pushed as zeros still makes the
    // packet count as not silent.
    packet.silent = taken == 0;
    return packet;
}

}  // namespace velmora::pulse
