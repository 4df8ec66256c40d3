/*
 * Streams Opus packets to a server over a WebSocket. connect() opens the socket, sends the
 * handshake and waits for the acknowledgement before it stores the socket in connection_. write()
 * first deals with what the server has sent, then sends one packet, so no separate reader is
 * needed here. A session ID from the server stays in session_id_ after close() and is offered
 * again in the next handshake.
 */
#include "streaming/native_target.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "streaming/native_protocol.h"

namespace velmora::streaming {

namespace {
constexpr std::string_view kLog = "velmora_studio_lib::streaming::native";

// Returns the JSON behind the type byte. Text and binary messages are both accepted, but the first
// byte must mark a handshake.
Result<std::string> read_acknowledgement(net::WebSocket& ws) {
    auto message = ws.read_message();
    if (!message) return err(fmt::format("Handshake-Ack-Read: {}", message.error()));
    using net::MessageKind;
    // A close in place of the acknowledgement counts as a refusal; its code and reason go into the
    // error when there is a code.
    if (message->kind == MessageKind::Close) {
        std::string what = message->close_code ? net::describe(*message) : "None";
        return err(fmt::format("Server hat Verbindung sofort geschlossen: {}", what));
    }
    if (message->kind != MessageKind::Text && message->kind != MessageKind::Binary)
        return err(
            fmt::format("Unerwartete Antwort-Nachricht vor Handshake-Ack: {}", net::describe(*message)));
    // Must precede front() below, which needs at least one byte.
    if (message->payload.empty()) return err("Leere Handshake-Antwort vom Server");
    const auto type = uint8_t(message->payload.front());
    if (type != kNativeHandshake)
        return err(
            fmt::format("Server-Ack hat unerwarteten Typ 0x{:x} statt 0x{:x}", type, kNativeHandshake));
    return message->payload.substr(1);
}

}  // namespace

Result<std::string> NativeTarget::connect() {
    auto url_text = native_websocket_url(config_.server_url);
    if (!url_text) return err(url_text.error());
    // Logs and errors use this form, as a URL can carry credentials; the full text is used only
    // for connecting.
    const std::string shown = net::url_without_secrets(*url_text);
    log::info(kLog, "[{}] verbinde zu {}", label_, shown);

    auto url = net::parse_websocket_url(*url_text);
    if (!url) return err(fmt::format("URL-Parse: {}", url.error()));
    auto ws = net::WebSocket::connect(*url, options_);
    if (!ws) return err(fmt::format("WebSocket-Connect zu {} fehlgeschlagen: {}", shown, ws.error()));

    std::string handshake(1, char(kNativeHandshake));
    handshake += native_handshake_json(config_, session_id_);
    auto sent = (*ws)->send_binary(handshake);
    if (!sent) return err(fmt::format("Handshake-Send: {}", sent.error()));

    auto body = read_acknowledgement(**ws);
    if (!body) return err(body.error());
    auto ack = parse_handshake_ack(*body);
    // The body may hold any bytes, so it is made valid UTF-8 before it enters the message.
    if (!ack) return err(fmt::format("Ack-JSON-Parse: {} (body='{}')", ack.error(), lossy_utf8(*body)));
    if (!ack->ok)
        return err(fmt::format("Server-Ablehnung: {} ({})", ack->error.value_or("unbekannt"),
                               ack->message.value_or("-")));
    // Reached only after acceptance, so a refusal cannot replace the stored ID. An acknowledgement
    // without one keeps the earlier ID.
    if (ack->session_id) {
        session_id_ = ack->session_id;
        log::info(kLog, "[{}] Session-ID: {}", label_, *session_id_);
    }
    // Comes last so that a failed attempt never leaves a half-open socket for write() to use.
    connection_ = std::move(*ws);
    return ack->message.value_or("connected");
}

// Handles waiting messages until poll_message() has none left. It runs only from write(), so a
// ping is answered when the next packet is due.
Status NativeTarget::answer_server() {
    for (;;) {
        auto message = connection_->poll_message();
        if (!message) return err(fmt::format("WS-Read: {}", message.error()));
        if (!*message) return ok_status();
        switch ((*message)->kind) {
            case net::MessageKind::Ping: {
                // The WebSocket protocol requires a pong to repeat the ping's payload.
                auto pong = connection_->send_pong((*message)->payload);
                if (!pong) return err(fmt::format("WS-Send: {}", pong.error()));
                break;
            }
            case net::MessageKind::Close:
                // Reported as an error so that write() stops before sending; connection_ stays set
                // until close().
                return err(
                    fmt::format("Server hat die Verbindung geschlossen: {}", net::describe(**message)));
            default:
                break;  // nothing else the server sends while streaming needs an answer
        }
    }
}

Status NativeTarget::write(const EncodedChunk& chunk) {
    if (!connection_) return err("Nicht verbunden");
    auto answered = answer_server();
    if (!answered) return answered;
    // Each packet travels as its own message: a 100-byte chunk gives 101 bytes with the type byte.
    std::string message(1, char(kNativeAudio));
    message.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    auto sent = connection_->send_binary(message);
    if (!sent) return err(fmt::format("WS-Send: {}", sent.error()));
    return ok_status();
}

void NativeTarget::close() {
    // Emptying connection_ first makes a second close() return at once and write() report that it
    // is not connected.
    auto ws = std::move(connection_);
    if (!ws) return;
    // The server's answer to the close is awaited (up to the read time-out) and ignored.
    ws->close();
}

}  // namespace velmora::streaming
