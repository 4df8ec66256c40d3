// The WebSocket frame layer (RFC 6455, section 5), without any I/O: client frames are built masked,
// server frames are read from bytes and put together into messages. The reader takes plain bytes, so
// it can be tested and fuzzed without a connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::net {

enum class Opcode : uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// Anything a server sends: a whole message, never a fragment of one.
inline constexpr size_t kMaxServerMessage = 64 * 1024;
// A control frame's payload is limited by the protocol.
inline constexpr size_t kMaxControlPayload = 125;

using MaskKey = std::array<uint8_t, 4>;

// One frame as the client sends it: FIN set, masked with `mask`, length in the shortest form.
std::string encode_client_frame(Opcode opcode, std::string_view payload, const MaskKey& mask);

// The payload of a close frame: empty without a code, else the code (big-endian) and the reason.
std::string close_payload(std::optional<uint16_t> code, std::string_view reason);

struct Frame {
    bool fin = true;
    Opcode opcode = Opcode::Binary;
    std::string payload;  // unmasked
};

struct ParsedFrame {
    Frame frame;
    size_t consumed = 0;  // bytes of `bytes` the frame took
};

// Reads one frame from the start of `bytes`, as a server sends it (unmasked). None while the bytes
// hold only part of a frame. Fails on anything the protocol forbids: reserved bits, unknown opcodes,
// a masked frame, a fragmented or oversized control frame, a non-minimal or overlong length, and a
// payload longer than `max_payload` (decided from the header, before the payload arrived).
Result<std::optional<ParsedFrame>> parse_server_frame(std::string_view bytes,
                                                      size_t max_payload = kMaxServerMessage);

enum class MessageKind { Text, Binary, Ping, Pong, Close };

struct Message {
    MessageKind kind = MessageKind::Binary;
    std::string payload;                 // data, ping/pong payload; for Close the reason
    std::optional<uint16_t> close_code;  // Close only; none when the frame carried no code
};

// "Text (12 Bytes)", "Ping (4 Bytes)", "Close 1000 'bye'", "Close ohne Status".
std::string describe(const Message& message);

// Puts frames together into messages: control frames come through at once (also between the
// fragments of a message), data frames are joined up to their final one. Text must be UTF-8; a
// message longer than `max_message` fails.
class MessageReader {
  public:
    explicit MessageReader(size_t max_message = kMaxServerMessage) : max_message_(max_message) {}

    // Appends received bytes.
    void feed(std::string_view bytes) { buffer_.append(bytes); }

    // The next whole message, none while more bytes are needed. After a failure the reader is of no
    // further use: the connection has to go.
    Result<std::optional<Message>> next();

  private:
    Result<std::optional<Message>> take(Frame frame);

    size_t max_message_;
    std::string buffer_;                // received, not yet read
    std::optional<Opcode> fragmented_;  // the opcode of a message whose final frame is still due
    std::string fragments_;
};

}  // namespace velmora::net
