/*
 * Lists PulseAudio devices, finds the default one and opens capture streams. Queries share a
 * control connection: a query object on the caller's stack collects what the loop callbacks copy
 * out of libpulse's structures, and its done flag ends the wait in run_operation. mutex_ lets one
 * query run at a time, so the connection is not replaced while another call uses it. Capture
 * streams use neither and open a connection of their own.
 */
#include "platform/pulse/pulse_device_layer.h"

#include <fmt/format.h>

#include "platform/pulse/pulse_capture_stream.h"

namespace velmora::pulse {

using audio_dev::DeviceConfig;
using audio_dev::DeviceInfo;
using audio_dev::Direction;
using audio_dev::SampleFormat;

namespace {

// What the capture works with: 16-bit devices deliver 16-bit samples, every other format is
// converted to float by the server.
DeviceConfig config_of(const pa_sample_spec& spec) {
    DeviceConfig c;
    c.channels = spec.channels;
    c.sample_rate = spec.rate;
    // Byte order is not kept: the stream asks for I16 in the host's order, and the server swaps
    // bytes where the device differs.
    c.format = (spec.format == PA_SAMPLE_S16LE || spec.format == PA_SAMPLE_S16BE) ? SampleFormat::I16
                                                                                  : SampleFormat::F32;
    return c;
}

// Copies the strings, as libpulse's info does not outlive the callback. A device with an invalid
// specification is still listed, with config_error in place of a config.
DeviceInfo device_of(const char* key, const char* description, const pa_sample_spec& spec) {
    DeviceInfo d;
    d.key = key ? key : "";
    if (description) d.name = std::string(description);
    if (pa_sample_spec_valid(&spec))
        d.config = config_of(spec);
    else
        d.config_error = "invalid sample specification";
    return d;
}

struct ListQuery {
    std::vector<DeviceInfo> devices;
    std::atomic<bool> done{false};
    bool failed = false;
    Signal* signal = nullptr;

    // `done` is set after `failed`: it is the atomic the waiting thread checks, and seeing it set
    // makes `failed` and `devices` readable without a lock.
    void finish(bool failure) {
        failed = failure;
        done = true;
        signal->notify();
    }
};

void sink_cb(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* q = static_cast<ListQuery*>(data);
    // eol is 0 for an entry, positive at the end of the list and negative on failure. Only an
    // entry comes with info, so this check must precede its use.
    if (eol) return q->finish(eol < 0);
    // The monitor source is what a loopback capture of this output records.
    q->devices.push_back(device_of(info->monitor_source_name, info->description, info->sample_spec));
}

void source_cb(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* q = static_cast<ListQuery*>(data);
    if (eol) return q->finish(eol < 0);
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;  // monitors belong to their outputs
    q->devices.push_back(device_of(info->name, info->description, info->sample_spec));
}

struct ServerQuery {
    std::string default_sink;
    std::string default_source;
    std::atomic<bool> done{false};
    Signal* signal = nullptr;
};

void server_cb(pa_context*, const pa_server_info* info, void* data) {
    auto* q = static_cast<ServerQuery*>(data);
    // info is null when the request failed. done is set all the same, so default_device goes on at
    // once and finds the name empty.
    if (info) {
        if (info->default_sink_name) q->default_sink = info->default_sink_name;
        if (info->default_source_name) q->default_source = info->default_source_name;
    }
    q->done = true;
    q->signal->notify();
}

}  // namespace

Result<Connection*> PulseDeviceLayer::control() {
    if (control_ && control_->usable()) return control_.get();
    // The old connection is closed before a new one is opened. If opening fails, control_ stays
    // null and the next call tries again.
    control_.reset();
    auto opened = Connection::open("pulse-control");
    if (!opened) return err(opened.error());
    control_ = std::move(opened.value());
    return control_.get();
}

Result<std::vector<DeviceInfo>> PulseDeviceLayer::list_locked(Direction dir) {
    auto conn = control();
    if (!conn) return err(conn.error());
    Connection& c = **conn;
    ListQuery q;
    q.signal = &c.signal();
    Status run =
        dir == Direction::Output
            ? c.run_operation([&] { return pa_context_get_sink_info_list(c.context(), sink_cb, &q); }, q.done,
                              "sink list")
            : c.run_operation([&] { return pa_context_get_source_info_list(c.context(), source_cb, &q); },
                              q.done, "source list");
    if (!run) return err(run.error());
    // run_operation only tells that the callback finished; a failed listing finishes too, with
    // this flag set.
    if (q.failed) {
        Connection::Lock lock(c);
        return err(fmt::format("{} list: {}", dir == Direction::Output ? "sink" : "source", c.last_error()));
    }
    return std::move(q.devices);
}

Result<std::vector<DeviceInfo>> PulseDeviceLayer::devices(Direction dir) {
    std::lock_guard lock(mutex_);
    return list_locked(dir);
}

std::optional<DeviceInfo> PulseDeviceLayer::default_device(Direction dir) {
    // Held through up to three waits in turn (connect, server info, device), each limited to the 3
    // s of kWaitLimit, so another query may be held up for about 9 s.
    std::lock_guard lock(mutex_);
    auto conn = control();
    if (!conn) return std::nullopt;
    Connection& c = **conn;
    ServerQuery q;
    q.signal = &c.signal();
    if (!c.run_operation([&] { return pa_context_get_server_info(c.context(), server_cb, &q); }, q.done,
                         "server info"))
        return std::nullopt;
    const std::string& wanted = dir == Direction::Output ? q.default_sink : q.default_source;
    if (wanted.empty()) return std::nullopt;
    ListQuery found;
    found.signal = &c.signal();
    Status run = dir == Direction::Output ? c.run_operation(
                                                [&] {
                                                    return pa_context_get_sink_info_by_name(
                                                        c.context(), wanted.c_str(), sink_cb, &found);
                                                },
                                                found.done, "default sink")
                                          : c.run_operation(
                                                [&] {
                                                    return pa_context_get_source_info_by_name(
                                                        c.context(), wanted.c_str(), source_cb, &found);
                                                },
                                                found.done, "default source");
    // A default source that is itself a monitor is skipped by source_cb: the lookup then succeeds
    // with an empty list, and the answer is nullopt.
    if (!run || found.failed || found.devices.empty()) return std::nullopt;
    return std::move(found.devices.front());
}

Result<std::unique_ptr<audio_dev::CaptureStream>> PulseDeviceLayer::build_capture_stream(
    const DeviceInfo& device, const DeviceConfig& config, std::chrono::milliseconds block,
    audio_dev::DataCallback on_data, audio_dev::ErrorCallback on_error) {
    // For an output, device.key already names the sink's monitor source, so inputs and outputs
    // open the same way.
    auto stream =
        PulseCaptureStream::open(device.key, config, block, std::move(on_data), std::move(on_error));
    if (!stream) return err(stream.error());
    return std::unique_ptr<audio_dev::CaptureStream>(std::move(stream.value()));
}

}  // namespace velmora::pulse
