/*
 * Translates between the program's settings and the text of the native protocol: a server URL into
 * a WebSocket URL, a configuration into the handshake JSON, and the server's JSON reply into a
 * HandshakeAck. The functions do no network work and keep no state, so the session ID is passed in
 * and handed back by value. The type byte before each message is left to the caller.
 */
#include "streaming/native_protocol.h"

#include <fmt/format.h>

#include "common/json.h"
#include "platform/net/url.h"
#include "streaming/server_connection.h"
#include "streaming/stream_text.h"

namespace velmora::streaming {

// With TLS, host "radio" and path "/live/" give radio:443/live; without TLS the port would be 80.
Result<std::string> native_websocket_url(std::string_view server_url) {
    auto split =
        net::split_scheme(trim_white_space(server_url),
                          {{"https://", true}, {"wss://", true}, {"http://", false}, {"ws://", false}});
    const bool tls = split.scheme && split.scheme->tls;
    size_t slash = split.rest.find('/');
    std::string_view host_part = split.rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : split.rest.substr(slash);
    // Tested after the scheme is split off, so a scheme with nothing behind it fails too.
    if (host_part.empty()) return err("Server-URL ist leer");
    std::string address = host_part.find(':') != std::string_view::npos
                              ? std::string(host_part)
                              : fmt::format("{}:{}", host_part, tls ? 443 : 80);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // A path made of slashes alone has been trimmed to nothing by now and gets the default as
    // well.
    std::string native_path = path.empty() ? "/source-native" : std::string(path);
    return fmt::format("{}://{}{}", tls ? "wss" : "ws", address, native_path);
}

std::string native_handshake_json(const StreamConfig& c, const std::optional<std::string>& session_id) {
    std::string_view api_key = trim_white_space(c.api_key);
    json::Object o;
    o.set("protocol", kNativeProtocolId);
    o.set("mount", mount_path(c.mount));
    o.set("codec", "opus");
    // Rate, codec and frame length are constants, whatever c.sample_rate says, so the packets sent
    // later have to match them. Channels are capped: 6 is announced as 2.
    o.set("sample_rate", 48000u);
    o.set("channels", unsigned(std::min<uint16_t>(c.channels, 2)));
    o.set("bitrate_kbps", c.bitrate_kbps);
    o.set("frame_ms", 20u);
    // At most one credential is sent. A key of white space alone counts as empty after trimming,
    // so the password is used then.
    if (api_key.empty() && !c.source_password.empty()) o.set("source_password", c.source_password);
    if (!api_key.empty()) o.set("api_key", api_key);
    o.set("station_name", c.station_name);
    o.set("genre", c.genre);
    o.set("session_id", json::Value(session_id));
    return json::write_compact(json::Value(std::move(o)));
}

namespace {

// An optional text member: absent or null is none, anything but a string fails.
Result<std::optional<std::string>> optional_text(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return err(fmt::format("invalid type: {}, expected a string", json::describe(*v)));
    return std::optional<std::string>(v->as_string());
}

}  // namespace

// `ok` is the one required member and must be a real boolean; null fails for it, while the three
// texts accept null.
Result<HandshakeAck> parse_handshake_ack(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed.value) return err(parsed.error);
    if (!parsed.value->is_object())
        return err(
            fmt::format("invalid type: {}, expected struct HandshakeAck", json::describe(*parsed.value)));
    const json::Object& o = parsed.value->as_object();
    HandshakeAck ack;
    const json::Value* ok = o.find("ok");
    if (!ok) return err("missing field `ok`");
    if (!ok->is_bool()) return err(fmt::format("invalid type: {}, expected a boolean", json::describe(*ok)));
    ack.ok = ok->as_bool();
    // Each key is paired with the field it fills. The order decides which error is reported when
    // several members have a wrong type.
    for (auto [key, field] : {std::pair{"session_id", &ack.session_id}, std::pair{"message", &ack.message},
                              std::pair{"error", &ack.error}}) {
        auto value = optional_text(o, key);
        if (!value) return err(value.error());
        *field = std::move(*value);
    }
    return ack;
}

}  // namespace velmora::streaming
