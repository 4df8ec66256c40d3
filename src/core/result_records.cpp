/*
 * Builds the JSON answers of the commands by chaining set calls, whose order is the order of the
 * keys. Where "ok" appears it is a literal true, not a field of the record. Optional fields are
 * passed on even when unset, except the encoder's error.
 */
#include "core/result_records.h"

namespace velmora {

using json::F32;
using json::Object;

// A float widened to double shows its rounding: 0.1f becomes 0.10000000149011612. F32 hands the
// level over as a type of its own instead.
json::Value to_json(const Levels& r) {
    return Object().set("l", F32{r.l}).set("r", F32{r.r}).set("running", r.running);
}

json::Value to_json(const AppInfo& r) {
    return Object().set("name", r.name).set("version", r.version).set("build_mode", r.build_mode);
}

json::Value to_json(const PingResult& r) { return Object().set("ok", true).set("echo", r.echo); }

json::Value to_json(const StartEncoderResult& r) {
    return Object()
        .set("ok", true)
        .set("output_path", r.output_path)
        .set("sample_rate", r.sample_rate)
        .set("channels", r.channels)
        .set("bitrate_kbps", r.bitrate_kbps);
}

// Built as a named object because the last key is conditional: a reader can take the presence of
// "error" as the sign that the encoder ended by itself.
json::Value to_json(const EncoderStatus& r) {
    Object status;
    status.set("running", r.running).set("bytes_written", r.bytes_written).set("output_path", r.output_path);
    if (r.error) status.set("error", *r.error);
    return json::Value(std::move(status));
}

json::Value to_json(const StartStreamResult& r) {
    return Object()
        .set("ok", true)
        .set("protocol", r.protocol)
        .set("bitrate_kbps", r.bitrate_kbps)
        .set("sample_rate", r.sample_rate)
        .set("channels", r.channels)
        .set("listen_hint", r.listen_hint);
}

json::Value to_json(const StreamStatus& r) {
    return Object()
        .set("running", r.running)
        .set("connected", r.connected)
        .set("bytes_sent", r.bytes_sent)
        .set("protocol", r.protocol);
}

json::Value to_json(const MetadataUpdateResult& r) {
    return Object().set("ok", true).set("status", r.status);
}

json::Value to_json(const MainCaptureExclude& r) { return Object().set("pid", r.pid).set("name", r.name); }

json::Value to_json(const VdjPushStatus& r) {
    return Object().set("active", r.active).set("last_push_ago_secs", r.last_push_ago_secs);
}

json::Value to_json(const UpdateStatus& r) {
    return Object()
        .set("status", r.status)
        .set("current_version", r.current_version)
        .set("available_version", r.available_version)
        .set("release_notes", r.release_notes)
        .set("error", r.error);
}

// Both arguments are taken by value and moved on, so a record passed as a temporary is not copied
// here.
json::Value ok_with(std::string key, json::Value value) {
    return Object().set("ok", true).set(std::move(key), std::move(value));
}

}  // namespace velmora
