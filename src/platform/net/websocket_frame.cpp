/*
 * Builds masked client frames and turns the server's byte stream into checked messages. Received
 * bytes collect in the reader's buffer; next() has parse_server_frame read one frame from its
 * front, removes those bytes and passes the frame to take(), which hands out a message or keeps a
 * fragment. An empty optional means that more input is needed, an error that a protocol rule or a
 * size limit was broken. A message still being joined is carried across calls in fragmented_ and
 * fragments_.
 */
#include "platform/net/websocket_frame.h"

#include <fmt/format.h>

#include "common/text.h"

namespace velmora::net {

namespace {

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kReservedBits = 0x70;
constexpr uint8_t kMaskBit = 0x80;

bool is_control(Opcode op) { return static_cast<uint8_t>(op) >= 0x8; }

// 0x3 to 0x7 and 0xB to 0xF are reserved opcodes. The cast to Opcode in parse_server_frame relies
// on this check, so take() meets only values it has a case for.
bool is_known(uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

// Codes a peer may send in a close frame (RFC 6455, 7.4).
bool is_valid_close_code(uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;
    // 1005 and 1006 stand for a missing code and a lost connection and are only reported locally,
    // never sent; 1004 is reserved. The upper bound shuts out 1015, another local-only code.
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

std::string encode_client_frame(Opcode opcode, std::string_view payload, const MaskKey& mask) {
    std::string out;
    // 14 is the longest header: 2 fixed bytes, 8 of extended length and 4 of mask.
    out.reserve(payload.size() + 14);
    out += char(kFin | static_cast<uint8_t>(opcode));
    const uint64_t n = payload.size();
    // Up to 125 the length sits in the second byte itself; 126 and 127 announce 2 or 8 length
    // bytes, high byte first. A payload of 300 bytes gives 0xFE, 0x01, 0x2C.
    if (n < 126) {
        out += char(kMaskBit | n);
    } else if (n <= 0xFFFF) {
        out += char(kMaskBit | 126);
        out += char(n >> 8);
        out += char(n & 0xFF);
    } else {
        out += char(kMaskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += char((n >> shift) & 0xFF);
    }
    for (uint8_t m : mask) out += char(m);
    for (size_t i = 0; i < payload.size(); ++i) out += char(uint8_t(payload[i]) ^ mask[i % 4]);
    return out;
}

std::string close_payload(std::optional<uint16_t> code, std::string_view reason) {
    // A reason without a code is dropped, because a close payload has to begin with the two code
    // bytes.
    if (!code) return {};
    std::string out;
    out += char(*code >> 8);
    out += char(*code & 0xFF);
    out.append(reason);
    return out;
}

Result<std::optional<ParsedFrame>> parse_server_frame(std::string_view bytes, size_t max_payload) {
    if (bytes.size() < 2) return std::optional<ParsedFrame>();
    const auto b0 = uint8_t(bytes[0]);
    const auto b1 = uint8_t(bytes[1]);
    if (b0 & kReservedBits) return err("Frame mit gesetzten reservierten Bits");
    const uint8_t op = b0 & 0x0F;
    if (!is_known(op)) return err(fmt::format("Unbekannter Frame-Typ 0x{:x}", op));
    const auto opcode = static_cast<Opcode>(op);
    const bool fin = b0 & kFin;
    if (b1 & kMaskBit) return err("Maskierter Frame vom Server");

    uint64_t length = b1 & 0x7F;
    size_t header = 2;
    if (length == 126) {
        if (bytes.size() < 4) return std::optional<ParsedFrame>();
        // The uint8_t casts keep a byte of 0x80 or more from being sign-extended where char is
        // signed. The bytes 0x01, 0x2C give 300.
        length = (uint64_t(uint8_t(bytes[2])) << 8) | uint8_t(bytes[3]);
        if (length < 126) return err("Frame-Länge nicht in kürzester Form");
        header = 4;
    } else if (length == 127) {
        if (bytes.size() < 10) return std::optional<ParsedFrame>();
        length = 0;
        for (size_t i = 2; i < 10; ++i) length = (length << 8) | uint8_t(bytes[i]);
        if (length >> 63) return err("Frame-Länge ungültig");
        if (length <= 0xFFFF) return err("Frame-Länge nicht in kürzester Form");
        header = 10;
    }
    if (is_control(opcode)) {
        if (!fin) return err("Fragmentierter Steuer-Frame");
        if (length > kMaxControlPayload) return err("Steuer-Frame länger als 125 Bytes");
    }
    // Decided before waiting for the payload, so an oversized announcement fails at once instead
    // of filling the buffer. It also makes the size_t casts below lossless.
    if (length > max_payload)
        return err(fmt::format("Nachricht zu groß: {} Bytes (höchstens {})", length, max_payload));
    // The length checks above guarantee at least `header` bytes, so the subtraction cannot wrap.
    if (bytes.size() - header < length) return std::optional<ParsedFrame>();

    ParsedFrame parsed;
    parsed.frame.fin = fin;
    parsed.frame.opcode = opcode;
    parsed.frame.payload = std::string(bytes.substr(header, size_t(length)));
    parsed.consumed = header + size_t(length);
    return std::optional<ParsedFrame>(std::move(parsed));
}

std::string describe(const Message& m) {
    switch (m.kind) {
        case MessageKind::Text:
            return fmt::format("Text ({} Bytes)", m.payload.size());
        case MessageKind::Binary:
            return fmt::format("Binary ({} Bytes)", m.payload.size());
        case MessageKind::Ping:
            return fmt::format("Ping ({} Bytes)", m.payload.size());
        case MessageKind::Pong:
            return fmt::format("Pong ({} Bytes)", m.payload.size());
        case MessageKind::Close:
            if (!m.close_code) return "Close ohne Status";
            return fmt::format("Close {} '{}'", *m.close_code, m.payload);
    }
    return {};
}

Result<std::optional<Message>> MessageReader::next() {
    for (;;) {
        // One call may consume several frames: a stored fragment yields nothing and the loop goes
        // on with the buffered bytes, until a message, an error or a partial frame ends it.
        auto parsed = parse_server_frame(buffer_, max_message_);
        if (!parsed) return err(parsed.error());
        if (!*parsed) return std::optional<Message>();
        // The parsed frame owns a copy of its payload, so its bytes can leave the buffer before
        // take() runs.
        buffer_.erase(0, (*parsed)->consumed);
        auto message = take(std::move((*parsed)->frame));
        if (!message || *message) return message;
    }
}

// Control frames return from inside the switch and leave fragmented_ and fragments_ alone, so a
// ping between two fragments does not disturb the message being joined.
Result<std::optional<Message>> MessageReader::take(Frame frame) {
    switch (frame.opcode) {
        case Opcode::Ping:
            return std::optional<Message>(Message{MessageKind::Ping, std::move(frame.payload), {}});
        case Opcode::Pong:
            return std::optional<Message>(Message{MessageKind::Pong, std::move(frame.payload), {}});
        case Opcode::Close: {
            Message m{MessageKind::Close, {}, {}};
            // One byte cannot hold a code. An empty payload is valid and leaves close_code unset.
            if (frame.payload.size() == 1) return err("Close-Frame mit einem einzelnen Byte");
            if (frame.payload.size() >= 2) {
                auto code = uint16_t((uint8_t(frame.payload[0]) << 8) | uint8_t(frame.payload[1]));
                if (!is_valid_close_code(code)) return err(fmt::format("Ungültiger Close-Code {}", code));
                m.close_code = code;
                m.payload = frame.payload.substr(2);
                if (!is_valid_utf8(m.payload)) return err("Close-Grund ist kein gültiges UTF-8");
            }
            return std::optional<Message>(std::move(m));
        }
        case Opcode::Text:
        case Opcode::Binary:
            if (fragmented_) return err("Neue Nachricht vor dem Ende der fragmentierten");
            if (!frame.fin) {
                fragmented_ = frame.opcode;
                fragments_ = std::move(frame.payload);
                return std::optional<Message>();
            }
            fragments_ = std::move(frame.payload);
            break;
        case Opcode::Continuation:
            if (!fragmented_) return err("Fortsetzungs-Frame ohne begonnene Nachricht");
            // The parser bounds single frames only, so the sum is checked here: with a limit of
            // 65536, fragments of 40000 and 30000 bytes pass there and fail here.
            if (fragments_.size() + frame.payload.size() > max_message_)
                return err(fmt::format("Nachricht zu groß: mehr als {} Bytes", max_message_));
            fragments_ += frame.payload;
            if (!frame.fin) return std::optional<Message>();
            // Continuation frames do not carry the type, so it comes from the first fragment;
            // clearing fragmented_ lets the next data message begin.
            frame.opcode = *std::exchange(fragmented_, std::nullopt);
            break;
    }
    Message m{frame.opcode == Opcode::Text ? MessageKind::Text : MessageKind::Binary,
              std::exchange(fragments_, {}),
              {}};
    // Checked on the joined text, since a fragment may end inside a character: E2 in one and 82 AC
    // in the next are valid only together.
    if (m.kind == MessageKind::Text && !is_valid_utf8(m.payload))
        return err("Text-Nachricht ist kein gültiges UTF-8");
    return std::optional<Message>(std::move(m));
}

}  // namespace velmora::net
