/*
 * Records from one PulseAudio source and passes the samples to a data callback on the connection's
 * loop thread. Opening makes a private connection, creates a corked record stream on it and waits
 * until that is ready; play and pause then go through cork, which waits for the server's answer.
 * The loop thread stores the stream state in an atomic and notifies the connection's Signal, where
 * open waits for it. Teardown goes in the order callbacks, stream, context handler, connection.
 */
#include "platform/pulse/pulse_capture_stream.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::pulse {

using audio_dev::SampleFormat;

Result<std::unique_ptr<PulseCaptureStream>> PulseCaptureStream::open(const std::string& source,
                                                                     const audio_dev::DeviceConfig& config,
                                                                     std::chrono::milliseconds fragment,
                                                                     audio_dev::DataCallback on_data,
                                                                     audio_dev::ErrorCallback on_error) {
    pa_sample_spec spec{};
    switch (config.format) {
        case SampleFormat::F32:
            spec.format = PA_SAMPLE_FLOAT32NE;
            break;
        case SampleFormat::I16:
            spec.format = PA_SAMPLE_S16NE;
            break;
        default:
            return err(fmt::format("sample format {} is not available on PulseAudio",
                                   audio_dev::sample_format_name(config.format)));
    }
    spec.rate = config.sample_rate;
    spec.channels = static_cast<uint8_t>(config.channels);
    // config.channels is checked as well because spec.channels is already narrowed to 8 bits: 258
    // channels would become 2 and pass as valid.
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
        return err(fmt::format("invalid stream configuration: {} channels, {} Hz", config.channels,
                               config.sample_rate));

    std::unique_ptr<PulseCaptureStream> self(new PulseCaptureStream());
    self->format_ = config.format;
    self->sample_bytes_ = pa_sample_size(&spec);
    self->on_data_ = std::move(on_data);
    self->on_error_ = std::move(on_error);

    auto conn = Connection::open("pulse-capture");
    if (!conn) return err(conn.error());
    self->conn_ = std::move(conn.value());
    Connection& c = *self->conn_;
    // The callbacks keep this plain pointer. It holds when open hands the unique_ptr to the
    // caller, as the object itself stays where it is, and the destructor takes the callbacks back.
    PulseCaptureStream* raw = self.get();
    c.on_context_failure([raw](const std::string& text) { raw->report_error(text); });

    {
        // The lock ends with this block, before the wait below: held longer, it would keep the
        // loop thread from running the callbacks that end the wait.
        Connection::Lock lock(c);
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        self->stream_ = pa_stream_new(c.context(), "Velmora Studio capture", &spec, &map);
        if (!self->stream_) return err(c.last_error());
        pa_stream_set_state_callback(self->stream_, &PulseCaptureStream::state_cb, raw);
        pa_stream_set_read_callback(self->stream_, &PulseCaptureStream::read_cb, raw);

        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        // At 48000 Hz, stereo float, a 20 ms fragment is 960 frames of 8 bytes, so 7680 bytes.
        attr.fragsize = static_cast<uint32_t>(
            pa_usec_to_bytes(pa_usec_t(std::chrono::microseconds(fragment).count()), &spec));
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(self->stream_, source.c_str(), &attr, flags) < 0)
            return err(c.last_error());
    }
    // Context state changes notify the same Signal, so a lost connection ends this wait early
    // through usable().
    bool settled = c.signal().wait([&] {
        int s = self->state_.load();
        return s == PA_STREAM_READY || s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED || !c.usable();
    });
    if (!settled) return err("stream connection timed out");
    if (self->state_.load() != PA_STREAM_READY) {
        Connection::Lock lock(c);
        return err(c.last_error());
    }
    return self;
}

void PulseCaptureStream::state_cb(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseCaptureStream*>(self_ptr);
    int previous = self->state_.exchange(pa_stream_get_state(s));
    int now = self->state_.load();
    // A failure before the stream was ready is left to open, which finds it in state_ and returns
    // it. last_error needs the loop locked, which it is inside a callback.
    if (previous == PA_STREAM_READY && (now == PA_STREAM_FAILED || now == PA_STREAM_TERMINATED))
        self->report_error(self->conn_->last_error());
    self->conn_->signal().notify();
}

// Runs on the loop thread with the loop locked.
void PulseCaptureStream::report_error(const std::string& text) {
    // A lost connection can arrive through the context handler and through state_cb; the owner
    // hears only the first report.
    if (error_reported_) return;
    error_reported_ = true;
    if (on_error_) on_error_(text);
}

// `readable` is what the stream holds at this call; it cannot grow before the callback returns (the
// loop is locked). Peek and drop only: every libpulse call asks the kernel for the process id, and a
// capture runs fifty to a hundred fragments a second.
void PulseCaptureStream::read_cb(pa_stream* s, size_t readable, void* self_ptr) {
    auto* self = static_cast<PulseCaptureStream*>(self_ptr);
    while (readable > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        // An empty buffer gives zero bytes and must not be dropped. A hole has a length but no
        // data and must be, or the next peek would return it again.
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        // A hole in the record buffer (data == nullptr) carries no samples: it is dropped.
        if (data && self->on_data_) {
            // The count is in samples over all channels, not in frames: 7680 bytes of float give
            // 1920.
            audio_dev::SampleView view{self->format_, data, bytes / self->sample_bytes_};
            self->on_data_(view);
        }
        pa_stream_drop(s);
        readable -= std::min(bytes, readable);
    }
}

Status PulseCaptureStream::cork(bool paused) {
    struct Done {
        std::atomic<bool> done{false};
        int success = 0;
        Signal* signal;
    } d;
    d.signal = &conn_->signal();
    // d can live on the stack because run_operation returns only once the callback has run or can
    // no longer run.
    Status run = conn_->run_operation(
        [&] {
            return pa_stream_cork(
                stream_, paused ? 1 : 0,
                [](pa_stream*, int success, void* data) {
                    auto* d = static_cast<Done*>(data);
                    d->success = success;
                    // Set after success, which is not atomic itself: a thread that sees done also
                    // sees the success value.
                    d->done = true;
                    d->signal->notify();
                },
                &d);
        },
        d.done, paused ? "cork" : "uncork");
    if (!run) return run;
    if (!d.success) {
        Connection::Lock lock(*conn_);
        return err(conn_->last_error());
    }
    return ok_status();
}

PulseCaptureStream::~PulseCaptureStream() {
    if (stream_) {
        Connection::Lock lock(*conn_);
        // Callbacks go first: after this no data or error reaches the owner.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (conn_) conn_->on_context_failure(nullptr);
    conn_.reset();
}

}  // namespace velmora::pulse
