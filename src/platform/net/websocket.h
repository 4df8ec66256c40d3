// A WebSocket client connection (RFC 6455) over TCP or TLS: the opening handshake with its key
// check, redirects that keep to the same host and never drop TLS, masked frames out, whole messages
// in, each bounded in size and time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/net/byte_stream.h"
#include "platform/net/websocket_frame.h"
#include "platform/net/websocket_url.h"

namespace velmora::net {

struct WebSocketOptions {
    std::chrono::milliseconds connect_timeout{10'000};  // per address
    std::chrono::milliseconds io_timeout{10'000};       // per write, and per message read
    size_t max_message = kMaxServerMessage;
    int max_redirects = 3;
    // Sent data unacknowledged this long, or a silent peer that stops answering keep-alive probes,
    // ends the connection (TcpSocket::fail_on_dead_link); none leaves it to the system.
    std::optional<std::chrono::milliseconds> dead_link_limit;
};

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string websocket_accept(std::string_view key);

class WebSocket {
  public:
    using Clock = std::chrono::steady_clock;

    // Resolves the host, connects (IPv4 addresses first, each with the connect time-out), runs TLS
    // for wss (certificate checked for the host), sends the opening handshake without further
    // headers and follows redirects. Fails with a text that says which step failed and why.
    static Result<std::unique_ptr<WebSocket>> connect(const WebSocketUrl& url,
                                                      const WebSocketOptions& options = {});

    Status send_binary(std::string_view payload) { return send(Opcode::Binary, payload); }
    Status send_text(std::string_view payload) { return send(Opcode::Text, payload); }
    Status send_pong(std::string_view payload) { return send(Opcode::Pong, payload); }

    // Ends the connection from this side: a close frame without status code, then the messages still
    // on their way (data, pings) are read and dropped until the server's close frame arrives, at most
    // the I/O time-out in all. The server ends the TCP connection after its close frame, so nothing of
    // it is cut off by closing first. Does not wait when the close frame cannot be sent.
    void close();

    // The next message, waiting at most the I/O time-out in all. Pings are handed out, not answered.
    Result<Message> read_message() { return read_message_until(Clock::now() + options_.io_timeout); }
    // The next message if one has arrived in whole, without waiting.
    Result<std::optional<Message>> poll_message();

  private:
    WebSocket(std::unique_ptr<ByteStream> stream, const WebSocketOptions& options)
        : stream_(std::move(stream)), reader_(options.max_message), options_(options) {}
    Status send(Opcode opcode, std::string_view payload);
    // A close frame without status code; close() sends it.
    Status send_close() { return send(Opcode::Close, {}); }
    Result<Message> read_message_until(Clock::time_point deadline);

    std::unique_ptr<ByteStream> stream_;
    MessageReader reader_;
    WebSocketOptions options_;
};

}  // namespace velmora::net
