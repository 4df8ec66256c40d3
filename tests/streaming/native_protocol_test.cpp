// The native protocol's addressing, handshake object and acknowledgement, without a server.
#include "streaming/native_protocol.h"

#include <gtest/gtest.h>

#include "streaming/native_target.h"

namespace velmora::streaming {
namespace {

TEST(NativeProtocol, ServerUrlsBecomeWebSocketUrls) {
    struct Case {
        const char* server_url;
        const char* result;
    };
    for (auto c : {
             Case{"https://radio.example/ingest/", "wss://radio.example:443/ingest"},
             Case{"radio.example:9000", "ws://radio.example:9000/source-native"},
             Case{"wss://radio.example/", "wss://radio.example:443/source-native"},
             Case{" ws://radio.example:8080//// ", "ws://radio.example:8080/source-native"},
             Case{"http://radio.example/a/b?k=v", "ws://radio.example:80/a/b?k=v"},
             // Schemes are compared exactly: an upper-case one is part of the host.
             Case{"HTTPS://radio.example", "ws://HTTPS://radio.example"},
             Case{"", "Server-URL ist leer"},
             Case{"wss:///path", "Server-URL ist leer"},
         }) {
        auto r = native_websocket_url(c.server_url);
        // A converted URL and an error text are compared with the same column, so conversions and
        // refusals share one table.
        EXPECT_EQ(r ? *r : r.error(), c.result) << c.server_url;
    }
}

TEST(NativeProtocol, HandshakeKeysInOrderWithEmptyOnesLeftOut) {
    StreamConfig c;
    c.mount = "  studio ";
    c.source_password = "pw \"1\"";
    c.bitrate_kbps = 96;
    c.channels = 2;
    c.station_name = "Radio Ä";
    c.genre = "";
    // The whole text is compared, so key order and spacing count too. The mount is trimmed and
    // given its slash, quotes in the password are escaped, and an empty genre is still sent,
    // unlike empty credentials.
    EXPECT_EQ(native_handshake_json(c, std::nullopt),
              R"({"protocol":"velmora-native/1","mount":"/studio","codec":"opus","sample_rate":48000,)"
              R"("channels":2,"bitrate_kbps":96,"frame_ms":20,"source_password":"pw \"1\"",)"
              R"("station_name":"Radio Ä","genre":"","session_id":null})");

    // An API key (trimmed) replaces the password; one channel is announced as one.
    c.api_key = " \tkey-123 ";
    // source_password is still set from above, so its absence from the next text shows that the
    // API key wins. An empty mount becomes /live.
    c.mount = "";
    c.channels = 1;
    EXPECT_EQ(native_handshake_json(c, std::string("s-9")),
              R"({"protocol":"velmora-native/1","mount":"/live","codec":"opus","sample_rate":48000,)"
              R"("channels":1,"bitrate_kbps":96,"frame_ms":20,"api_key":"key-123",)"
              R"("station_name":"Radio Ä","genre":"","session_id":"s-9"})");

    // Neither key when both are empty; a key of blanks counts as empty.
    c.api_key = "   ";
    c.source_password = "";
    std::string neither = native_handshake_json(c, std::nullopt);
    EXPECT_EQ(neither.find("api_key"), std::string::npos);
    EXPECT_EQ(neither.find("source_password"), std::string::npos);
    // With frame_ms directly followed by station_name, nothing at all was written in place of the
    // credentials.
    EXPECT_NE(neither.find(R"("frame_ms":20,"station_name")"), std::string::npos) << neither;
}

TEST(NativeProtocol, Acknowledgements) {
    struct Case {
        const char* json;
        const char* result;  // "ok=1 sid=... msg=... err=..." or the error
    };
    // Flattens an acknowledgement into one line. A missing field and a null one both show as "-",
    // and the bool prints as 1 or 0.
    auto show = [](Result<HandshakeAck> a) {
        if (!a) return a.error();
        return "ok=" + std::to_string(a->ok) + " sid=" + a->session_id.value_or("-") +
               " msg=" + a->message.value_or("-") + " err=" + a->error.value_or("-");
    };
    for (auto c : {
             Case{R"({"ok":true})", "ok=1 sid=- msg=- err=-"},
             Case{R"({"ok":true,"session_id":"abc","message":"hi","extra":[1,{}]})",
                  "ok=1 sid=abc msg=hi err=-"},
             Case{R"({"ok":false,"error":"auth","message":null,"session_id":null})",
                  "ok=0 sid=- msg=- err=auth"},
             Case{R"({"session_id":"x"})", "missing field `ok`"},
             Case{R"({"ok":"yes"})", "invalid type: string \"yes\", expected a boolean"},
             Case{R"({"ok":true,"session_id":5})", "invalid type: integer `5`, expected a string"},
             Case{R"([true])", "invalid type: sequence, expected struct HandshakeAck"},
         }) {
        EXPECT_EQ(show(parse_handshake_ack(c.json)), c.result) << c.json;
    }
    // The object is cut off after its key. Any non-empty error will do, so the test doesn't depend
    // on the parser's wording.
    auto broken = parse_handshake_ack("{\"ok\":");
    ASSERT_FALSE(broken);
    EXPECT_FALSE(broken.error().empty());
}

TEST(NativeProtocol, WriteWithoutConnectionAndCloseWithoutOne) {
    NativeTarget target(StreamConfig{});
    EXPECT_EQ(target.label(), "Velmora Native");
    // Nothing has connected this target, so the chunk must come back as an error and not be
    // dropped silently.
    auto written = target.write(EncodedChunk{1, 2, 3});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Nicht verbunden");
    target.close();  // harmless without a connection
    EXPECT_FALSE(target.session_id());
}

}  // namespace
}  // namespace velmora::streaming
