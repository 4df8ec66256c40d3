// The WebSocket frame layer on bytes alone: client frames as a server must read them, server frames
// as the protocol allows them, and messages put together from fragments.
#include "platform/net/websocket_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/net/websocket.h"

namespace velmora::net {
namespace {

// A server frame (unmasked) with the header in the shortest form.
std::string server_frame(uint8_t first_byte, std::string_view payload) {
    // The caller supplies FIN, reserved bits and opcode as one raw byte, so forbidden combinations
    // can be built as easily as valid ones.
    std::string out(1, char(first_byte));
    size_t n = payload.size();
    if (n < 126) {
        out += char(n);
    } else if (n <= 0xFFFF) {
        // 126 announces a 16-bit length, high byte first: 200 bytes give 126, 0x00, 0xC8.
        out += char(126);
        out += char(n >> 8);
        out += char(n & 0xFF);
    } else {
        out += char(127);
        // 127 announces a 64-bit length, also high byte first: 70000 is 0x11170 and ends in 0x01,
        // 0x11, 0x70 after five zero bytes.
        for (int shift = 56; shift >= 0; shift -= 8) out += char((uint64_t(n) >> shift) & 0xFF);
    }
    return out + std::string(payload);
}

TEST(WebSocketFrame, ClientFramesAreMaskedWithTheShortestLength) {
    const MaskKey mask{0x37, 0xfa, 0x21, 0x3d};
    struct Case {
        size_t size;
        size_t header;  // bytes before the mask key
        uint8_t length_byte;
    };
    // The sizes lie on both sides of each change of length form: 125 still fits the second byte,
    // 126 needs two bytes more, 65536 needs eight.
    for (auto c : {Case{0, 2, 0}, Case{5, 2, 5}, Case{125, 2, 125}, Case{126, 4, 126}, Case{65535, 4, 126},
                   Case{65536, 10, 127}}) {
        SCOPED_TRACE(c.size);
        std::string payload(c.size, '\0');
        // Neighbouring bytes differ, so a payload byte that lands in the wrong place shows up
        // after unmasking.
        for (size_t i = 0; i < c.size; ++i) payload[i] = char(i * 7 + 3);
        std::string frame = encode_client_frame(Opcode::Binary, payload, mask);
        // The 4 is the mask key between header and payload: 126 bytes of payload make 4 + 4 + 126
        // = 134. It must hold before the frame is indexed below, hence an assertion that ends the
        // test.
        ASSERT_EQ(frame.size(), c.header + 4 + c.size);
        EXPECT_EQ(uint8_t(frame[0]), 0x82);  // FIN, binary
        // The top bit of the second byte marks the frame as masked; the low seven bits carry the
        // length or the announcement of a longer one.
        EXPECT_EQ(uint8_t(frame[1]), 0x80 | c.length_byte);
        uint64_t length = c.length_byte;
        if (c.header > 2) {
            // For the longer forms the second byte holds only 126 or 127, so the length is put
            // together anew from the bytes between it and the mask key.
            length = 0;
            for (size_t i = 2; i < c.header; ++i) length = (length << 8) | uint8_t(frame[i]);
        }
        EXPECT_EQ(length, c.size);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(uint8_t(frame[c.header + i]), mask[i]);
        std::string unmasked;
        for (size_t i = 0; i < c.size; ++i) unmasked += char(uint8_t(frame[c.header + 4 + i]) ^ mask[i % 4]);
        EXPECT_EQ(unmasked, payload);
    }
    // The example of RFC 6455, 5.7: a masked "Hello".
    EXPECT_EQ(encode_client_frame(Opcode::Text, "Hello", mask),
              "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58");
    // A reason cannot be sent without a code in front of it, so without a code it is dropped. With
    // one, the code goes first, high byte first: 1000 is 0x03E8.
    EXPECT_EQ(close_payload(std::nullopt, "ignored"), "");
    EXPECT_EQ(close_payload(1000, "bye"), std::string("\x03\xe8") + "bye");
}

TEST(WebSocketFrame, AcceptKeyOfTheRfcExample) {
    EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrame, APartialFrameWaitsForMoreAtEveryCut) {
    // The sizes cover an empty payload and all three length forms.
    for (size_t size : {0u, 3u, 200u, 70000u}) {
        std::string frame = server_frame(0x82, std::string(size, 'x'));
        // Cuts 0 and 1 end inside the two fixed bytes, 3 ends inside a 16-bit length, 9 is one
        // byte short of a full 64-bit header, and the last lacks just one byte of the frame.
        for (size_t cut : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(9), frame.size() - 1}) {
            // The empty frame is only two bytes long, so the longer cuts would not be partial.
            if (cut >= frame.size()) continue;
            auto r = parse_server_frame(std::string_view(frame).substr(0, cut), 100000);
            // The result has two layers: an error means the bytes are forbidden, while success
            // holding nothing means that more bytes are needed.
            ASSERT_TRUE(r) << size << "/" << cut << ": " << r.error();
            EXPECT_FALSE(*r) << size << "/" << cut;
        }
        // Bytes behind the frame must not count as consumed, because the next frame starts there.
        auto whole = parse_server_frame(frame + "tail", 100000);
        ASSERT_TRUE(whole && *whole) << size;
        EXPECT_EQ((*whole)->consumed, frame.size());
        EXPECT_EQ((*whole)->frame.payload.size(), size);
    }
}

TEST(WebSocketFrame, FramesTheProtocolForbidsAreRefused) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    };
    // The explicit length 8 keeps the zero bytes, at which a plain C string would end. The value
    // is 0x10001, or 65537, one byte above the default cap.
    std::string over_cap_header = "\x82\x7f" + std::string("\x00\x00\x00\x00\x00\x01\x00\x01", 8);
    for (const Case& c : {
             Case{"reserved bit", server_frame(0xC2, "x"), "Frame mit gesetzten reservierten Bits"},
             Case{"opcode 3", server_frame(0x83, "x"), "Unbekannter Frame-Typ 0x3"},
             Case{"opcode 0xB", server_frame(0x8B, ""), "Unbekannter Frame-Typ 0xb"},
             Case{"masked", std::string("\x82\x81\x01\x02\x03\x04x", 7), "Maskierter Frame vom Server"},
             Case{"fragmented ping", server_frame(0x09, "p"), "Fragmentierter Steuer-Frame"},
             Case{"long ping", server_frame(0x89, std::string(126, 'p')),
                  "Steuer-Frame länger als 125 Bytes"},
             Case{"16-bit length below 126", std::string("\x82\x7e\x00\x05hello", 9),
                  "Frame-Länge nicht in kürzester Form"},
             Case{"64-bit length below 65536", std::string("\x82\x7f\x00\x00\x00\x00\x00\x00\x01\x00", 10),
                  "Frame-Länge nicht in kürzester Form"},
             Case{"64-bit length with the top bit",
                  std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), "Frame-Länge ungültig"},
             // Refused from the header alone: the 64 KiB + 1 payload need not arrive first.
             Case{"over the cap", over_cap_header, "Nachricht zu groß: 65537 Bytes (höchstens 65536)"},
         }) {
        auto r = parse_server_frame(c.bytes);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // The cap is inclusive; together with the refused 65537 above this fixes the limit to the
    // byte.
    auto at_cap = parse_server_frame(server_frame(0x82, std::string(kMaxServerMessage, 'a')));
    ASSERT_TRUE(at_cap && *at_cap) << "a message of exactly 64 KiB is allowed";
}

// Feeds `bytes` in pieces of `step` and collects every message, or the first failure.
std::vector<std::string> read_all(std::string_view bytes, size_t step, size_t cap = kMaxServerMessage) {
    MessageReader reader(cap);
    std::vector<std::string> out;
    for (size_t i = 0; i < bytes.size(); i += step) {
        reader.feed(bytes.substr(i, step));
        // One piece can complete several messages, so the reader is drained until it has nothing
        // more to give. Only then is the next piece fed.
        for (;;) {
            auto m = reader.next();
            if (!m) {
                // The failure is always the last entry, which lets a caller look at the end of the
                // list to see how reading stopped.
                out.push_back("error: " + m.error());
                return out;
            }
            if (!*m) break;
            // The payload is added for text, binary and ping; a close already shows its code and
            // reason in the description.
            out.push_back(describe(**m) +
                          (((*m)->kind == MessageKind::Text || (*m)->kind == MessageKind::Binary ||
                            (*m)->kind == MessageKind::Ping)
                               ? " " + (*m)->payload
                               : ""));
        }
    }
    return out;
}

TEST(WebSocketFrame, MessagesArePutTogetherWhateverTheChunking) {
    // A fragmented binary message with a ping between its fragments, a text, a close with code.
    std::string bytes = server_frame(0x02, "ab") + server_frame(0x89, "p1") + server_frame(0x00, "cd") +
                        server_frame(0x80, "ef") + server_frame(0x81, "\xc3\xa4") +
                        server_frame(0x88, std::string("\x03\xe9", 2) + "weg");
    // The ping comes first because it is complete while the binary message still lacks fragments.
    // Its payload stays out of that message, which is 2 + 2 + 2 = 6 bytes long. The close code
    // 0x03E9 is 1001.
    std::vector<std::string> expected{"Ping (2 Bytes) p1", "Binary (6 Bytes) abcdef",
                                      "Text (2 Bytes) \xc3\xa4", "Close 1001 'weg'"};
    // Step 1 cuts through every header and even through the two-byte UTF-8 character; the full
    // size delivers all four messages in one feed.
    for (size_t step : {size_t(1), size_t(3), bytes.size()})
        EXPECT_EQ(read_all(bytes, step), expected) << step;
}

TEST(WebSocketFrame, MessageFaultsEndTheReader) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* last;
    };
    // Each half fits under the cap of 65536, but together they make 80000 bytes, so the sum over
    // the fragments has to be checked as well as each frame.
    std::string half = std::string(40000, 'h');
    for (const Case& c : {
             Case{"continuation first", server_frame(0x80, "x"),
                  "error: Fortsetzungs-Frame ohne begonnene Nachricht"},
             Case{"new message inside a fragmented one", server_frame(0x02, "a") + server_frame(0x82, "b"),
                  "error: Neue Nachricht vor dem Ende der fragmentierten"},
             Case{"fragments over the cap", server_frame(0x02, half) + server_frame(0x80, half),
                  "error: Nachricht zu groß: mehr als 65536 Bytes"},
             Case{"text that is not UTF-8", server_frame(0x81, "\xff"),
                  "error: Text-Nachricht ist kein gültiges UTF-8"},
             Case{"close with one byte", server_frame(0x88, "\x03"),
                  "error: Close-Frame mit einem einzelnen Byte"},
             Case{"close code 1005 on the wire", server_frame(0x88, "\x03\xed"),
                  "error: Ungültiger Close-Code 1005"},
             Case{"close without status", server_frame(0x88, ""), "Close ohne Status"},
         }) {
        auto got = read_all(c.bytes, 7);
        ASSERT_FALSE(got.empty()) << c.what;
        // Only the last entry counts: the failure, or in the final case the valid close, whose
        // empty payload means that no status was given.
        EXPECT_EQ(got.back(), c.last) << c.what;
    }
}

}  // namespace
}  // namespace velmora::net
