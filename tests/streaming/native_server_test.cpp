// The native target against tests/fixtures/servers/native_server.py, a server built on another
// WebSocket implementation: what arrives there (handshake bytes, Opus packets that decode to the
// tone), acknowledgements and refusals, keep-alive pings, reconnects with the session ID,
// certificates, redirects, time-outs and title updates.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <opus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "audio_test_support.h"
#include "common/json.h"
#include "common/log.h"
#include "platform/net/base64.h"
#include "streaming/metadata.h"
#include "streaming/native_target.h"
#include "support/live_tone.h"
#include "support/test_servers.h"

namespace velmora::streaming {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Icecast;
using test::wait_for;

// A file that doesn't exist yet yields an empty string, so events() and packets() can be polled
// before the server has written anything.
std::string read_whole(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A native_server.py process with its event and packet files.
class NativeServer {
  public:
    struct Tls {
        std::string cert, key;
    };

    // The script is a JSON array with one entry per connection, used in order; an empty entry {}
    // accepts and acknowledges normally. The first initialiser raises counter_ and the second
    // reuses it, so both files of a server carry the same number and two servers in one test never
    // share a file.
    explicit NativeServer(std::string script, std::vector<std::string> redirects = {},
                          std::optional<Tls> tls = std::nullopt)
        : events_path_(test::temp_path(fmt::format("native-events-{}", ++counter_))),
          packets_path_(test::temp_path(fmt::format("native-packets-{}", counter_))),
          server_(arguments(script, redirects, tls), test::ServerScript::Native),
          tls_(tls.has_value()) {}
    ~NativeServer() {
        std::remove(events_path_.c_str());
        std::remove(packets_path_.c_str());
    }

    uint16_t port() const { return server_.port(); }
    // "ws://127.0.0.1:P", or "wss://localhost:P" (the certificates name localhost).
    std::string url() const {
        return tls_ ? fmt::format("wss://localhost:{}", port()) : fmt::format("ws://127.0.0.1:{}", port());
    }

    // Reads the file afresh on each call and returns copies in file order, so a result is a
    // snapshot: tests that wait for an event must call this again inside wait_for. Every complete
    // line has to be an object with a string "event", since neither is checked here.
    std::vector<json::Object> events(std::string_view name) const {
        std::vector<json::Object> out;
        std::istringstream lines(read_whole(events_path_));
        for (std::string line; std::getline(lines, line);) {
            auto parsed = json::parse(line);
            if (!parsed.value) continue;  // a line still being written
            const auto& o = parsed.value->as_object();
            if (o.find("event")->as_string() == name) out.push_back(o);
        }
        return out;
    }

    // The audio payloads in arrival order.
    std::vector<std::string> packets() const {
        std::string all = read_whole(packets_path_);
        std::vector<std::string> out;
        // Each record is a four-byte little-endian length followed by that many payload bytes: 03
        // 00 00 00 and three bytes move the position from 0 to 7. The loop condition makes sure
        // that a full length field is there to read.
        for (size_t at = 0; at + 4 <= all.size();) {
            // The casts to uint8_t keep a byte such as 0xff from being sign-extended over the
            // other bits. The top byte is widened to uint32_t first, so that shifting it by 24
            // can't run into the sign bit of an int.
            uint32_t n = uint8_t(all[at]) | uint8_t(all[at + 1]) << 8 | uint8_t(all[at + 2]) << 16 |
                         uint32_t(uint8_t(all[at + 3])) << 24;
            // The server may be in the middle of writing this record. It is left out now and
            // appears whole in a later call.
            if (at + 4 + n > all.size()) break;
            out.push_back(all.substr(at + 4, n));
            at += 4 + n;
        }
        return out;
    }

  private:
    // Called while the members are still being initialised, so it may read only the two paths,
    // which are ready by then.
    std::vector<std::string> arguments(const std::string& script, const std::vector<std::string>& redirects,
                                       const std::optional<Tls>& tls) const {
        std::vector<std::string> a{"--script", script, "--events", events_path_, "--packets", packets_path_};
        // The option is repeated for each redirect, each given as "from=to".
        for (const auto& r : redirects) a.insert(a.end(), {"--redirect", r});
        if (tls) a.insert(a.end(), {"--tls-cert", tls->cert, "--tls-key", tls->key});
        return a;
    }

    static inline int counter_ = 0;
    // These must stay declared before server_: members are initialised in declaration order, and
    // the arguments for server_ contain both paths.
    std::string events_path_, packets_path_;
    test::ScriptedServer server_;
    bool tls_;
};

NativeServer::Tls certificate(const std::string& name) {
    std::string dir = Icecast::from_env().dir;
    if (name == "server") return {dir + "/server.crt", dir + "/server.key"};
    return {dir + "/" + name + ".pem", dir + "/" + name + ".key"};
}

// The mount has no slash, so the handshake has to add it, and the & in the password shows whether
// each place escapes it as its format needs. The reconnect delay of one second keeps the tests
// that lose connections short.
StreamConfig native_config(const std::string& url) {
    StreamConfig c;
    c.server_url = url;
    c.mount = "studio";
    c.source_password = "pw&1";
    c.bitrate_kbps = 96;
    c.sample_rate = 48000;
    c.reconnect_delay_secs = 1;
    return c;
}

// A missing key, a null and a value of another type all give an empty string, so an unexpected
// event fails a comparison and doesn't crash the test.
std::string text_of(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
}

// Decodes every packet with libopus; each must hold 20 ms (960 samples per channel).
std::vector<float> decode_packets(const std::vector<std::string>& packets) {
    int error = 0;
    // One decoder takes all packets in arrival order, because Opus carries state from one packet
    // to the next.
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    EXPECT_EQ(error, OPUS_OK);
    std::vector<float> mono;
    // 5760 samples per channel are 120 ms at 48 kHz, the longest an Opus packet can last. A packet
    // of the wrong length is therefore reported by the check on n and not as a buffer that is too
    // small.
    std::vector<float> pcm(5760 * 2);
    for (size_t i = 0; i < packets.size(); ++i) {
        int n = opus_decode_float(decoder, reinterpret_cast<const unsigned char*>(packets[i].data()),
                                  opus_int32(packets[i].size()), pcm.data(), 5760, 0);
        EXPECT_EQ(n, 960) << "packet " << i << " of " << packets.size();
        // Averages left and right into one sample. A negative n is an error code from libopus; it
        // counts as zero samples, and decoding goes on with the next packet.
        for (int k = 0; k < std::max(n, 0); ++k) mono.push_back(0.5f * (pcm[2 * k] + pcm[2 * k + 1]));
    }
    opus_decoder_destroy(decoder);
    return mono;
}

TEST(NativeStream, CarriesTheToneAsOpusOverWsAndWss) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        // Pings four times a second, so pongs also go out between audio messages over TLS.
        NativeServer server(R"([{"ack": {"ok": true}, "ping_every": 0.25, "pong_timeout": 2}])", {},
                            tls ? std::optional(certificate("server")) : std::nullopt);
        uint64_t sent = 0;
        {
            // The inner scope sets the moment of the stop: leaving it destroys the tone and its
            // stream, while the server lives on and can still be asked what arrived.
            test::LiveTone tone("velmora-native", native_config(server.url()), {}, EncoderCodec::Opus);
            ASSERT_TRUE(wait_for([&] { return tone.stream().connected->load(); }, 15s));
            EXPECT_EQ(tone.stream().label, "Velmora Native");
            uint64_t first = tone.stream().bytes_sent->load();
            // 150 packets of 20 ms are three seconds of audio. That covers the 48000 samples
            // required below and leaves time for about twelve pings at four a second, of which
            // five must be answered.
            ASSERT_TRUE(wait_for([&] { return server.packets().size() >= 150; }, 20s));
            EXPECT_GT(tone.stream().bytes_sent->load(), first);
            EXPECT_TRUE(tone.stream().connected->load());
        }  // stop: the target closes with a close frame
        // A second connect event would mean that the stream was lost and rebuilt on the way, which
        // the other checks alone might not show.
        ASSERT_EQ(server.events("connect").size(), 1u);
        EXPECT_TRUE(server.events("pong_missing").empty());
        EXPECT_GE(server.events("pong").size(), 5u);
        const json::Object connect = server.events("connect").front();
        EXPECT_EQ(text_of(connect, "path"), "/source-native");
        std::vector<std::string> headers;
        for (const auto& h : connect.find("headers")->as_array()) headers.push_back(h.as_string());
        // Sorted because the order of the headers doesn't matter. The comparison covers the full
        // set, so an additional header fails the test just as a missing one does.
        std::sort(headers.begin(), headers.end());
        EXPECT_EQ(headers, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                                     "sec-websocket-version", "upgrade"}));

        auto handshakes = server.events("handshake");
        ASSERT_EQ(handshakes.size(), 1u);
        // The message is binary and starts with the type byte 01; the JSON follows it. The text is
        // compared as a whole, so a changed key order fails here too.
        EXPECT_EQ(text_of(handshakes[0], "opcode"), "binary");
        EXPECT_EQ(text_of(handshakes[0], "type"), "01");
        EXPECT_EQ(text_of(handshakes[0], "text"),
                  R"({"protocol":"velmora-native/1","mount":"/studio","codec":"opus","sample_rate":48000,)"
                  R"("channels":2,"bitrate_kbps":96,"frame_ms":20,"source_password":"pw&1",)"
                  R"("station_name":"Velmora Studio Live","genre":"Various","session_id":null})");

        // Every counted byte arrived as part of an audio message, and every one of them decodes.
        ASSERT_TRUE(wait_for([&] { return !server.events("end").empty(); }, 15s));
        EXPECT_FALSE(server.events("client_close").empty()) << "the stop sends a close frame";
        auto packets = server.packets();
        for (const auto& p : packets) sent += p.size();
        auto samples = decode_packets(packets);
        ASSERT_GT(samples.size(), 48000u);
        // 4800 samples are the first 100 ms. The assertion above guarantees more than 48000
        // samples, so the iterator stays inside the vector.
        std::vector<float> settled(samples.begin() + 4800, samples.end());  // the encoder's start-up
        EXPECT_GT(test::median_tone_share(settled, 1000, 48000), 0.8);
        // 1500 Hz is the counter-check: noise or distortion would put energy there, while a clean
        // 1000 Hz tone leaves next to none.
        EXPECT_LT(test::median_tone_share(settled, 1500, 48000), 0.01);
        EXPECT_GT(sent, 0u);
    }
}

// A stop waits for the server's close answer, also when a ping comes first.
TEST(NativeStream, StopWaitsForTheServersCloseAnswer) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        NativeServer server(R"([{"ping_on_close": true}])", {},
                            tls ? std::optional(certificate("server")) : std::nullopt);
        {
            test::LiveTone tone("native", native_config(server.url()), {}, EncoderCodec::Opus);
            // Ten packets, 200 ms of audio, make sure that the stop hits a running stream and not
            // one that is still connecting.
            ASSERT_TRUE(wait_for([&] { return server.packets().size() >= 10; }, 15s));
        }
        ASSERT_TRUE(wait_for([&] { return !server.events("end").empty(); }, 15s));
        // Exactly one close frame: answering the ping that comes in between must not make the
        // client send a second one or hang up early.
        EXPECT_EQ(server.events("client_close").size(), 1u);
        EXPECT_TRUE(server.events("client_gone_early").empty()) << "the client left before the answer";
    }
}

TEST(NativeStream, PingsAreAnsweredSoAKeepAliveServerKeepsTheStream) {
    NativeServer server(R"([{"ping_every": 1, "pong_timeout": 3}])");
    test::LiveTone tone("native", native_config(server.url()), {}, EncoderCodec::Opus);
    ASSERT_TRUE(wait_for([&] { return tone.stream().connected->load(); }, 15s));
    // Twenty seconds are well beyond the one-second interval plus the three seconds a pong may
    // take, so a client that ignored pings would have been dropped during the sleep.
    std::this_thread::sleep_for(20s);
    EXPECT_TRUE(tone.stream().connected->load());
    EXPECT_EQ(server.events("connect").size(), 1u) << "no reconnect";
    EXPECT_TRUE(server.events("pong_missing").empty());
    // A ping a second gives about 20 in the 20 s; the server waits its second after each, which a busy
    // machine stretches. Half of them answered still shows the pings answered all along, and a missed
    // one would have ended the connection.
    auto pongs = server.events("pong");
    EXPECT_GE(pongs.size(), 10u);
    // EXPECT_GE doesn't end the test, and front() on an empty vector is undefined, hence the
    // guard.
    if (!pongs.empty()) {
        EXPECT_EQ(text_of(pongs.front(), "data"), "k1") << "a pong carries its ping's data";
    }
}

TEST(NativeStream, LostConnectionsAreRebuiltAndTheSessionIdOfferedAgain) {
    // Cut without a word, then ended with a close frame, then kept; only the first hands out an ID.
    NativeServer server(R"([{"ack": {"ok": true, "session_id": "sess-7"}, "drop_after": 25},
                           {"ack": {"ok": true}, "close_after": 25},
                           {"ack": {"ok": true}}])");
    test::LiveTone tone("native", native_config(server.url()), {}, EncoderCodec::Opus);
    ASSERT_TRUE(wait_for([&] { return server.events("handshake").size() >= 3; }, 30s));
    // The server records a handshake before the client has received the acknowledgement, so being
    // connected needs its own wait.
    ASSERT_TRUE(wait_for([&] { return tone.stream().connected->load(); }, 10s));
    std::vector<std::string> offered;
    for (const auto& h : server.events("handshake")) {
        auto sent = json::parse(text_of(h, "text"));
        ASSERT_TRUE(sent.value);
        // The first handshake carries a JSON null, which is shown as the word "null" so that it
        // fits in the list of strings.
        const json::Value* sid = sent.value->get("session_id");
        offered.push_back(sid->is_null() ? "null" : sid->as_string());
    }
    // The second acknowledgement contains no ID, yet the third handshake offers sess-7 again: an
    // acknowledgement without an ID doesn't clear the one already held.
    EXPECT_EQ(offered, (std::vector<std::string>{"null", "sess-7", "sess-7"}));
}

TEST(NativeTarget, AcknowledgementsAndTheirRefusals) {
    struct Case {
        const char* entry;
        const char* result;  // what connect answers, or its error
    };
    // ack_raw holds the message bytes in hex, type byte first: 017b7d is type 1 with the body
    // "{}". The entry with "ack_as": "text" and a normal acknowledgement connects, so the type
    // byte decides and not the WebSocket opcode. On success connect returns the server's message,
    // or "connected" if there is none.
    const Case cases[] = {
        {R"({"ack": {"ok": true}})", "connected"},
        {R"({"ack": {"ok": true, "message": "Hallo DJ", "session_id": "abc"}})", "Hallo DJ"},
        {R"({"ack": {"ok": true}, "ack_as": "text"})", "connected"},
        {R"({"ack": {"ok": false}})", "Server-Ablehnung: unbekannt (-)"},
        {R"({"ack": {"ok": false, "error": "auth", "message": "Passwort falsch"}})",
         "Server-Ablehnung: auth (Passwort falsch)"},
        {R"({"before_ack": "close"})", "Server hat Verbindung sofort geschlossen: Close 1008 'nicht heute'"},
        {R"({"before_ack": "close_bare"})", "Server hat Verbindung sofort geschlossen: None"},
        {R"({"before_ack": "ping"})", "Unerwartete Antwort-Nachricht vor Handshake-Ack: Ping (5 Bytes)"},
        // A bare JSON object as text, without the type byte.
        {R"({"ack_raw": "7b226f6b223a747275657d", "ack_as": "text"})",
         "Server-Ack hat unerwarteten Typ 0x7b statt 0x1"},
        {R"({"ack_raw": "02"})", "Server-Ack hat unerwarteten Typ 0x2 statt 0x1"},
        {R"({"ack_raw": ""})", "Leere Handshake-Antwort vom Server"},
        {R"({"ack_raw": "01ff6f6b"})",
         "Ack-JSON-Parse: invalid UTF-8 at line 1 column 1 (body='\xef\xbf\xbdok')"},
        {R"({"ack_raw": "017b7d"})", "Ack-JSON-Parse: missing field `ok` (body='{}')"},
    };
    // Joins the entries with a comma after each and then turns the last comma into the closing
    // bracket: "[a,b," becomes "[a,b]". The table must not be empty, or the opening bracket would
    // be overwritten.
    std::string script = "[";
    for (const Case& c : cases) script += std::string(c.entry) + ",";
    script.back() = ']';
    NativeServer server(script);
    // One target serves all cases, because the session ID has to survive close() and the refusals
    // between the connections.
    NativeTarget target(native_config(server.url()));
    for (const Case& c : cases) {
        auto r = target.connect();
        std::string got = r ? *r : r.error();
        // Only the two ends are compared, which leaves the parser's description of the bad byte
        // open. The byte ff isn't valid UTF-8 and appears in the quoted body as the replacement
        // character, ef bf bd.
        if (std::string_view(c.result).starts_with("Ack-JSON-Parse: invalid UTF-8"))
            EXPECT_TRUE(got.starts_with("Ack-JSON-Parse: ") && got.ends_with("(body='\xef\xbf\xbdok')"))
                << got;
        else
            EXPECT_EQ(got, c.result) << c.entry;
        target.close();
    }
    // The ID of the second acknowledgement is offered by every later handshake, refusals between.
    auto handshakes = server.events("handshake");
    // One handshake per case also shows that connect() doesn't retry by itself after a refusal;
    // the indices below rely on it.
    ASSERT_EQ(handshakes.size(), std::size(cases));
    for (size_t i = 0; i < handshakes.size(); ++i) {
        bool has_id = text_of(handshakes[i], "text").ends_with(R"("session_id":"abc"})");
        // Case 1 hands out "abc" in its answer, after its own handshake was sent, so index 2 is
        // the first to offer it.
        EXPECT_EQ(has_id, i >= 2) << i << ": " << text_of(handshakes[i], "text");
    }
    EXPECT_EQ(target.session_id(), "abc");
}

TEST(NativeTarget, CertificatesThatDoNotProveTheHostAreRefused) {
    for (const char* name : {"untrusted", "other"}) {
        NativeServer server(R"([{}])", {}, certificate(name));
        NativeTarget target(native_config(server.url()));
        auto r = target.connect();
        ASSERT_FALSE(r) << name;
        // Only the beginning is compared, since the reason that follows it may differ between the
        // two certificates.
        EXPECT_TRUE(r.error().starts_with(fmt::format(
            "WebSocket-Connect zu wss://localhost:{}/source-native fehlgeschlagen: TLS-Handshake: "
            "certificate verify failed",
            server.port())))
            << r.error();
        // No connect event: the client gave up during the TLS handshake, before any WebSocket
        // request with its credentials went out.
        EXPECT_TRUE(server.events("connect").empty()) << name;
    }
}

TEST(NativeTarget, RedirectsStayOnTheHostAndKeepTls) {
    // From /source-native the chain takes three hops to /final. Starting at /four puts one more
    // hop in front, which makes four. /away names another host.
    NativeServer plain(R"([{}])", {"/source-native=/hop1", "/hop1=/hop2", "/hop2=/final",
                                   "/four=/source-native", "/away=ws://other.example/x"});
    // Each call uses a new target, so no session ID or connection carries over from one URL to the
    // next.
    auto connect_to = [](const std::string& url) {
        StreamConfig c = native_config(url);
        NativeTarget target(c);
        auto r = target.connect();
        return r ? *r : r.error();
    };
    // Three redirects are followed.
    EXPECT_EQ(connect_to(plain.url()), "connected");
    // The hops themselves don't count as connect events; only the request that ends in a WebSocket
    // does.
    ASSERT_EQ(plain.events("connect").size(), 1u);
    EXPECT_EQ(text_of(plain.events("connect")[0], "path"), "/final");
    // A fourth is not.
    EXPECT_EQ(
        connect_to(plain.url() + "/four"),
        fmt::format("WebSocket-Connect zu {}/four fehlgeschlagen: Zu viele Weiterleitungen (höchstens 3)",
                    plain.url()));
    EXPECT_EQ(connect_to(plain.url() + "/away"),
              fmt::format("WebSocket-Connect zu {}/away fehlgeschlagen: Weiterleitung auf einen anderen Host "
                          "abgelehnt (ws://other.example/x)",
                          plain.url()));

    // The /down target is on localhost like the secure server, so the change of host can't be what
    // refuses it. In /up, {port} is passed on as it stands, because the server's own port isn't
    // known before it starts; the https there is accepted as wss.
    NativeServer secure(R"([{}])",
                        {fmt::format("/down=ws://localhost:{}/source-native", plain.port()),
                         "/up=https://localhost:{port}/ok"},
                        certificate("server"));
    EXPECT_EQ(connect_to(secure.url() + "/up"), "connected");
    EXPECT_EQ(
        connect_to(secure.url() + "/down"),
        fmt::format("WebSocket-Connect zu {}/down fehlgeschlagen: Weiterleitung von wss auf ws abgelehnt "
                    "(ws://localhost:{}/source-native)",
                    secure.url(), plain.port()));
    // Still the one connection from the start of the test, so /four and /away didn't open one
    // either.
    EXPECT_EQ(plain.events("connect").size(), 1u) << "the downgrade never reached the plain server";
}

// Opening handshakes that must not be taken for a WebSocket, from a raw server that answers whatever
// the key was.
TEST(NativeTarget, OpeningHandshakeAnswersThatAreRefused) {
    struct Case {
        const char* reply;
        const char* error;
    };
    // The doubled backslashes pass \r\n to the server as escape text, not as real line ends. From
    // the fourth case on, the replies have status 101 and each fails at a later check: Upgrade,
    // Connection, then the accept value, wrong or absent. A 302 without a target is reported as a
    // plain HTTP answer, and the last reply stops before the blank line.
    const Case cases[] = {
        {"HTTP/1.1 404 Not Found\\r\\nContent-Length: 0\\r\\n\\r\\n",
         "HTTP-Antwort statt Upgrade: 'HTTP/1.1 404 Not Found'"},
        {"HTTP/1.1 302 Found\\r\\n\\r\\n", "HTTP-Antwort statt Upgrade: 'HTTP/1.1 302 Found'"},
        {"ICY 200 OK\\r\\n\\r\\n", "Handshake-Antwort: Keine HTTP-Antwort: 'ICY 200 OK'"},
        {"HTTP/1.1 101 Switching Protocols\\r\\nConnection: Upgrade\\r\\n\\r\\n",
         "Antwort ohne 'Upgrade: websocket'"},
        {"HTTP/1.1 101 Switching Protocols\\r\\nUpgrade: websocket\\r\\n\\r\\n",
         "Antwort ohne 'Connection: Upgrade'"},
        // The accept value of another key (the example key of the protocol's description).
        {"HTTP/1.1 101 Switching Protocols\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\\r\\n\\r\\n",
         "Sec-WebSocket-Accept passt nicht zum Schlüssel"},
        {"HTTP/1.1 101 Switching Protocols\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n\\r\\n",
         "Sec-WebSocket-Accept passt nicht zum Schlüssel"},
        {"HTTP/1.1 101 Switching",
         "Handshake-Antwort: Verbindung vor dem Ende der Handshake-Antwort beendet"},
    };
    for (const Case& c : cases) {
        test::ScriptedServer server({"--read", "head", "--reply", c.reply});
        NativeTarget target(native_config(fmt::format("127.0.0.1:{}", server.port())));
        auto r = target.connect();
        ASSERT_FALSE(r) << c.reply;
        EXPECT_EQ(r.error(),
                  fmt::format("WebSocket-Connect zu ws://127.0.0.1:{}/source-native fehlgeschlagen: {}",
                              server.port(), c.error));
    }
}

TEST(NativeTarget, NeitherLogsNorMessagesCarrySecrets) {
    NativeServer server(R"([{"ack": {"ok": false, "error": "nope"}}])");
    // Each place that can hold a secret gets a different one: user information, query, password
    // and API key. A leak can then be traced to its source by the value found.
    StreamConfig c =
        native_config(fmt::format("ws://dj:url-secret@127.0.0.1:{}/in?token=query-secret", server.port()));
    c.source_password = "pass-secret";
    c.api_key = "key-secret";
    // The capture is in place before the level is raised to trace, so that the search covers the
    // most detailed output.
    test::LogCapture captured;
    setenv("VELMORA_LOG", "trace", 1);
    velmora::log::init_from_env();
    auto handle = spawn_stream("native", c);
    ASSERT_TRUE(handle);
    // The second handshake proves that a refusal and a reconnect have both happened, so the
    // messages of both paths are in the log by now.
    ASSERT_TRUE(wait_for([&] { return server.events("handshake").size() >= 2; }, 15s));
    // Releasing the stream before the text is taken brings the messages of its shutdown into the
    // search as well.
    handle->reset();
    std::string text = captured.text();
    // The expected address has neither the user information nor the query; the rest of the URL
    // stays readable in the log.
    EXPECT_NE(text.find(fmt::format("[Velmora Native] verbinde zu ws://127.0.0.1:{}/in", server.port())),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Server-Ablehnung: nope (-)"), std::string::npos) << text;
    for (std::string secret : {"url-secret", "query-secret", "pass-secret", "key-secret"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
        EXPECT_EQ(text.find(net::base64_encode(secret)), std::string::npos) << secret;
        // Needs its own search: "source:" is seven bytes, which isn't a multiple of three, so the
        // secret's bytes fall into other Base64 groups and its own encoding doesn't appear inside
        // the longer one.
        EXPECT_EQ(text.find(net::base64_encode("source:" + secret)), std::string::npos) << secret;
    }
    // The key went to the server, in place of the password.
    EXPECT_NE(text_of(server.events("handshake")[0], "text").find(R"("api_key":"key-secret")"),
              std::string::npos);
}

TEST(NativeTarget, TitleUpdatesReachTheAdminInterfaceWithThePassword) {
    NativeServer server(R"([{}])");
    auto status = update_stream_title(server.url(), "studio", "pw&1", "Lied & Text", "velmora-native");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, "HTTP/1.0 200 OK");
    auto admin = server.events("admin");
    ASSERT_EQ(admin.size(), 1u);
    // The & in title and password must arrive as %26, or it would start a new query parameter:
    // "pw&1" becomes "pw%261". The header below carries the same password unescaped inside its
    // Base64 text.
    EXPECT_EQ(text_of(admin[0], "target"),
              "/admin.cgi?sid=1&mode=updinfo&song=Lied%20%26%20Text&pass=pw%261");
    EXPECT_EQ(text_of(admin[0], "authorization"), "Basic " + net::base64_encode("source:pw&1"));
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a connect gets no answer.
class SilentListener {
  public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Port 0 lets the kernel choose a free one, which getsockname then reads back. A backlog
        // of 0 asks for the shortest queue, and nothing here ever calls accept, so queued
        // connections stay in it.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 0) != 0)
            throw std::runtime_error("listen");
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Fill the queue until a connect stays unanswered.
        for (int i = 0; i < 16; ++i) {
            // Non-blocking, so connect returns at once and poll decides whether an answer came.
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            fillers_.push_back(c);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), len);
            pollfd p{c, POLLOUT, 0};
            // On the loopback an accepted connect becomes writable almost at once. Silence for 300
            // ms means the queue is full, and the object is ready. Otherwise the filler has taken
            // a place and the next one is tried.
            if (::poll(&p, 1, 300) == 0) return;
        }
        // Without this, a listener that still answers would let the time-out test fail for a
        // misleading reason.
        throw std::runtime_error("the accept queue never filled");
    }
    ~SilentListener() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

TEST(NativeTargetSlow, AConnectWithoutAnswerEndsAfterItsTimeOut) {
    SilentListener silent;
    NativeTarget target(native_config(fmt::format("127.0.0.1:{}", silent.port())));
    auto start = Clock::now();
    auto r = target.connect();
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("WebSocket-Connect zu ws://127.0.0.1:{0}/source-native fehlgeschlagen: "
                                     "TCP-Connect: 127.0.0.1:{0}: Connection timed out (os error 110)",
                                     silent.port()));
    // The lower limit leaves a second of tolerance under the ten-second time-out and shows that
    // the client really waited. The upper one fails if the attempt is repeated several times.
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 30s) << "one address, ten seconds";
}

TEST(NativeTargetSlow, AServerThatNeverAcknowledgesIsGivenUpAfterTheReadTimeOut) {
    // Over TLS the same wait must end with the same error, so the read time-out has to take effect
    // beneath the encryption too.
    for (bool tls : {false, true}) {
        NativeServer server(R"([{"before_ack": "silence"}])", {},
                            tls ? std::optional(certificate("server")) : std::nullopt);
        NativeTarget target(native_config(server.url()));
        auto start = Clock::now();
        auto r = target.connect();
        auto took = Clock::now() - start;
        ASSERT_FALSE(r);
        // The prefix is not the "WebSocket-Connect zu" of a failed opening: the WebSocket was
        // established, and the time ran out while waiting for the acknowledgement.
        EXPECT_EQ(r.error(), "Handshake-Ack-Read: Connection timed out (os error 110)") << tls;
        EXPECT_GE(took, 9s);
        EXPECT_LT(took, 30s);
    }
}

}  // namespace
}  // namespace velmora::streaming
