// The source targets and title updates against a real icecast2 and against scripted servers for
// what icecast never does (Shoutcast v2 and v1 replies, refusing, stalling, trickling, flooding).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/log.h"
#include "platform/net/base64.h"
#include "streaming/http_source_target.h"
#include "streaming/metadata.h"
#include "streaming/now_playing_state.h"
#include "streaming/shoutcast_v1_target.h"
#include "streaming/stream_loop.h"
#include "support/test_servers.h"

namespace velmora::streaming {
namespace {

using test::Icecast;
using test::ScriptedServer;
using namespace std::chrono_literals;

StreamConfig config_for(const std::string& url, const std::string& mount, const std::string& password) {
    StreamConfig c;
    c.server_url = url;
    c.mount = mount;
    c.source_password = password;
    c.bitrate_kbps = 128;
    return c;
}

std::string dir_file(const char* name) { return Icecast::from_env().dir + "/" + name; }

TEST(IcecastSource, AcceptedOverPlainAndTlsAndRefusedWithTheServersReasons) {
    Icecast ice = Icecast::from_env();
    HttpSourceTarget live(config_for(ice.http_url(), "target-test", ice.source_password),
                          HttpSourceTarget::Kind::Icecast);
    auto status = live.connect();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, "HTTP/1.0 200 OK");
    EXPECT_TRUE(live.write(EncodedChunk(417, 0xFF)));

    // The body excerpt is the rest of the answer after the status line, header lines included.
    struct Case {
        std::string url, mount, password, message;
    };
    const Case cases[] = {
        {ice.http_url(), "other", "wrong",
         "Server-Ablehnung: 'HTTP/1.0 401 Authentication Required' (Body: Server: Icecast 2.4.4\r\n"},
        {ice.http_url(), "/target-test", ice.source_password,
         "Server-Ablehnung: 'HTTP/1.0 403 Forbidden' (Body: Server: Icecast 2.4.4\r\n"},
        {fmt::format("http://127.0.0.1:{}", ice.port + 3), "x", "x",
         fmt::format("TCP-Connect zu 127.0.0.1:{0} fehlgeschlagen. Alle IPs probiert, letzter Fehler: "
                     "127.0.0.1:{0}: Connection refused (os error 111)",
                     ice.port + 3)},
        // The certificate names "localhost" only.
        {fmt::format("https://127.0.0.1:{}", ice.tls_port), "x", "x",
         "TLS-Handshake mit 127.0.0.1 fehlgeschlagen: certificate verify failed: IP address mismatch"},
    };
    for (const Case& c : cases) {
        HttpSourceTarget t(config_for(c.url, c.mount, c.password), HttpSourceTarget::Kind::Icecast);
        auto r = t.connect();
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().substr(0, c.message.size()), c.message);
        EXPECT_EQ(t.write(EncodedChunk(1)).error(), "Stream nicht verbunden");
    }
    live.close();
    live.close();  // harmless twice
    EXPECT_EQ(live.write(EncodedChunk(1)).error(), "Stream nicht verbunden");

    HttpSourceTarget secure(config_for(ice.https_url(), "tls-test", ice.source_password),
                            HttpSourceTarget::Kind::Icecast);
    auto tls = secure.connect();
    ASSERT_TRUE(tls) << tls.error();
    EXPECT_TRUE(secure.write(EncodedChunk(417, 0xFF)));
}

TEST(IcecastSource, CertificatesOutsideTheTrustStoreOrForAnotherNameAreRefused) {
    ScriptedServer untrusted(
        {"--tls-cert", dir_file("untrusted.pem"), "--tls-key", dir_file("untrusted.key")});
    ScriptedServer other_name({"--tls-cert", dir_file("other.pem"), "--tls-key", dir_file("other.key")});
    struct Case {
        uint16_t port;
        const char* reason;
    };
    for (auto c : {Case{untrusted.port(), "certificate verify failed: self-signed certificate"},
                   Case{other_name.port(), "certificate verify failed: hostname mismatch"}}) {
        HttpSourceTarget t(config_for(fmt::format("https://localhost:{}", c.port), "x", "x"),
                           HttpSourceTarget::Kind::Icecast);
        auto r = t.connect();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string("TLS-Handshake mit localhost fehlgeschlagen: ") + c.reason);
    }
}

TEST(ShoutcastV2Source, SendsTheExactRequestWithItsStreamId) {
    std::string record = test::temp_path("sc2-request");
    ScriptedServer server({"--read", "head", "--reply", "HTTP/1.1 200 OK\\r\\nServer: test\\r\\n\\r\\n",
                           "--record", record, "--record-body", "--record-seconds", "0.5"});
    StreamConfig c = config_for(fmt::format("http://127.0.0.1:{}/", server.port()), "main", "p@ss:wörd");
    c.shoutcast_sid = 2;
    c.station_name = "Velmora Studio Live";
    c.genre = "Various";
    c.bitrate_kbps = 192;
    c.channels = 1;
    HttpSourceTarget t(c, HttpSourceTarget::Kind::ShoutcastV2);
    EXPECT_EQ(t.label(), "Shoutcast v2 Source");
    auto r = t.connect();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "HTTP/1.1 200 OK");
    ASSERT_TRUE(t.write(EncodedChunk{'I', 'D', '3'}));
    t.close();
    EXPECT_EQ(test::take_file(record),
              fmt::format("POST /main HTTP/1.1\r\n"
                          "Host: 127.0.0.1:{}\r\n"
                          "Authorization: Basic c291cmNlOnBAc3M6d8O2cmQ=\r\n"
                          "User-Agent: Velmora-Studio/0.1 (+https://velmora.studio)\r\n"
                          "Content-Type: audio/mpeg\r\n"
                          "Content-Length: 2147483647\r\n"
                          "SID: 2\r\n"
                          "Ice-Name: Velmora Studio Live\r\n"
                          "Ice-Genre: Various\r\n"
                          "Ice-Bitrate: 192\r\n"
                          "Ice-Public: 1\r\n"
                          "Ice-Audio-Info: bitrate=192;channels=1;samplerate=44100\r\n"
                          "\r\n"
                          "ID3",
                          server.port()));
}

TEST(HttpSource, RejectionsAreReportedWithACutBodyAndBoundedReads) {
    struct Case {
        std::vector<std::string> server;
        std::string message;
    };
    const std::string long_body(500, 'b');
    const Case cases[] = {
        {{"--reply", "HTTP/1.0 403 Forbidden\\r\\n\\r\\n" + long_body},
         "Server-Ablehnung: 'HTTP/1.0 403 Forbidden' (Body: \r\n" + std::string(198, 'b') + ")"},
        {{"--reply", ""}, "Server-Ablehnung: '' (Body: )"},
        {{"--reply", "HTTP/1.0 500 X\\r\\n\\r\\n\\xff\\xfe"}, "Server-Ablehnung: 'HTTP/1.0 500 X' (Body: )"},
        {{"--reply", "OK2\\r\\n\\r\\n", "--after", "hold"}, ""},
        {{"--reply", "ICY 200 OK\\r\\n\\r\\n", "--after", "hold"}, ""},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.server);
        HttpSourceTarget t(config_for(fmt::format("127.0.0.1:{}", server.port()), "", "x"),
                           HttpSourceTarget::Kind::Icecast);
        auto r = t.connect();
        EXPECT_EQ(r ? std::string() : r.error(), c.message);
    }
}

TEST(ShoutcastV1Source, RepliesOfTheServer) {
    struct Case {
        const char* reply;
        const char* after;
        const char* result;
    };
    const Case cases[] = {
        {"OK2\\r\\nicy-caps:11\\r\\n\\r\\n", "drain", "Shoutcast v1 Source (handshake: OK2)"},
        {"Ok  \\r\\n\\r\\n", "drain", "Shoutcast v1 Source (handshake: Ok)"},
        {"ok2\\r\\n", "close",
         "Shoutcast v1 Source (handshake: ok2)"},  // the end of the stream ends the lines
        {"OK3\\r\\n", "close",
         "Unerwartete Handshake-Antwort: 'OK3' (kein Shoutcast-Server auf diesem Port?)"},
        {"Error: INVALID PASSWORD given\\r\\n", "close",
         "Server lehnt Passwort ab: 'Error: INVALID PASSWORD given'"},
        {"", "close", "Server hat keine Antwort geschickt (falscher Port? Server nicht Shoutcast?)"},
    };
    for (const Case& c : cases) {
        const bool accepted = std::string(c.after) == "drain";
        std::string record = test::temp_path("sc1-request");
        std::vector<std::string> args{"--read", "line", "--reply", c.reply, "--after", c.after};
        if (accepted)
            args.insert(args.end(), {"--record", record, "--record-body", "--record-seconds", "0.5"});
        ScriptedServer server(args);
        StreamConfig config =
            config_for(fmt::format("https://127.0.0.1:{}/ignored", server.port()), "", "pw:1");
        config.station_name = "A\r\nB";
        ShoutcastV1Target t(config);
        ::testing::internal::CaptureStderr();
        auto r = t.connect();
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r ? *r : r.error(), c.result);
        // The URL says https, the connection is plain all the same: said in the log.
        EXPECT_NE(log.find("[Shoutcast v1 Source] Die Server-URL nennt https://"), std::string::npos) << log;
        if (!accepted) continue;
        t.close();
        EXPECT_EQ(test::take_file(record), "pw:1\r\n" + build_icy_headers(config));
        EXPECT_NE(build_icy_headers(config).find("icy-name:AB\r\n"), std::string::npos);
    }
}

TEST(ShoutcastV1Source, IcecastsCompatiblePort) {
    Icecast ice = Icecast::from_env();
    std::string url = fmt::format("http://127.0.0.1:{}", ice.port + 1);
    ShoutcastV1Target refused(config_for(url, "", "wrong"));
    auto r = refused.connect();
    ASSERT_FALSE(r);
    // icecast closes the connection without a word on a wrong password.
    EXPECT_EQ(r.error(), "Server hat keine Antwort geschickt (falscher Port? Server nicht Shoutcast?)");

    ShoutcastV1Target t(config_for(url, "", ice.source_password));
    auto ok = t.connect();
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, "Shoutcast v1 Source (handshake: OK2)");
    EXPECT_TRUE(t.write(EncodedChunk(417, 0xFF)));
}

// That icecast then reports the title needs real MP3 data: see the end-to-end test.
TEST(TitleUpdate, IcecastAnswersOverPlainAndTlsAndRefuses) {
    Icecast ice = Icecast::from_env();
    HttpSourceTarget source(config_for(ice.http_url(), "title-test", ice.source_password),
                            HttpSourceTarget::Kind::Icecast);
    ASSERT_TRUE(source.connect());
    ASSERT_TRUE(source.write(EncodedChunk(417, 0xFF)));
    std::this_thread::sleep_for(300ms);

    auto plain =
        update_stream_title(ice.http_url() + "/", " title-test", ice.source_password, "A & B/C", "icecast2");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, "HTTP/1.0 200 OK");
    auto secure =
        update_stream_title(ice.https_url(), "title-test", ice.source_password, "Über", " ICECAST ");
    ASSERT_TRUE(secure) << secure.error();
    EXPECT_EQ(*secure, "HTTP/1.0 200 OK");

    auto refused = update_stream_title(ice.http_url(), "title-test", "wrong", "x", "icecast2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().substr(0, 58), "Server-Ablehnung: 'HTTP/1.0 401 Authentication Required' (");
    auto missing = update_stream_title(ice.http_url(), "no-such-mount", ice.source_password, "x", "icecast2");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().substr(0, 44), "Server-Ablehnung: 'HTTP/1.0 400 Bad Request'");
    auto mismatch = update_stream_title(fmt::format("https://127.0.0.1:{}", ice.tls_port), "title-test",
                                        ice.source_password, "x", "icecast2");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(),
              "TLS-Handshake mit 127.0.0.1 fehlgeschlagen: certificate verify failed: IP address mismatch");
    auto closed =
        update_stream_title(fmt::format("http://127.0.0.1:{}", ice.port + 3), "", "pw", "x", "icecast2");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(),
              fmt::format("TCP-Connect 127.0.0.1:{} fehlgeschlagen: Connection refused (os error 111)",
                          ice.port + 3));
}

TEST(TitleUpdate, StatusLinesAndBoundedAnswers) {
    struct Case {
        std::vector<std::string> server;
        std::string result;
    };
    const Case cases[] = {
        {{"--reply", "HTTP/1.1 200\\r\\n\\r\\n"}, "HTTP/1.1 200"},
        {{"--reply", "ICY 200 OK\\r\\n"}, "ICY 200 OK"},
        {{"--reply", "HTTP/1.1 2000 X\\r\\n\\r\\nnope\\r\\n\\r\\nrest"},
         "Server-Ablehnung: 'HTTP/1.1 2000 X' (nope)"},
        {{"--reply", ""}, "Server-Ablehnung: '' ()"},
        {{"--reply", "HTTP/1.0 200 OK\\r\\n\\r\\n\\xff"},
         "Response-Read: stream did not contain valid UTF-8"},
        // An answer that never ends is cut at 64 KiB: the status line still counts.
        {{"--reply", "HTTP/1.0 200 OK\\r\\n\\r\\n", "--after", "trickle", "--trickle-text",
          std::string(4096, 'x'), "--trickle-interval", "0"},
         "HTTP/1.0 200 OK"},
        // A server that trickles one byte at a time is bounded by the overall deadline of 10 s.
        {{"--reply", "HTTP/1.0 200 OK\\r\\n", "--after", "trickle", "--trickle-interval", "0.5"},
         "Response-Read: Connection timed out (os error 110)"},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.server);
        auto r =
            update_stream_title(fmt::format("http://localhost:{}", server.port()), "", "pw", "t", "icecast");
        EXPECT_EQ(r ? *r : r.error(), c.result);
    }

    // A TLS server that closes without close_notify (Python's close() sends none): still a success.
    ScriptedServer tls({"--reply", "HTTP/1.0 200 OK\\r\\n\\r\\nfine", "--tls-cert", dir_file("server.crt"),
                        "--tls-key", dir_file("server.key")});
    auto r = update_stream_title(fmt::format("https://localhost:{}", tls.port()), "", "pw", "t", "sc2");
    EXPECT_EQ(r ? *r : r.error(), "HTTP/1.0 200 OK");
}

// At every level, the log never shows the source password or its Base64 form.
TEST(Secrets, NeverReachTheLog) {
    Icecast ice = Icecast::from_env();
    const std::string secret = "Geheim-" + ice.source_password;
    const std::string encoded = net::base64_encode("source:" + secret);
    setenv("VELMORA_LOG", "trace", 1);
    log::init_from_env();
    ::testing::internal::CaptureStderr();
    {
        StreamConfig c = config_for(ice.http_url(), "secret-test", secret);
        c.reconnect_delay_secs = 1;
        auto stream = spawn_stream("icecast2", c);
        ASSERT_TRUE(stream);
        std::this_thread::sleep_for(1500ms);  // a refusal, a wait, a second refusal
        stream->reset();
        auto sc1 = spawn_stream("shoutcast1",
                                config_for(fmt::format("http://127.0.0.1:{}", ice.port + 1), "", secret));
        std::this_thread::sleep_for(300ms);
        sc1->reset();
        send_live_title(LiveTitleTarget{ice.http_url(), "secret-test", secret, "shoutcast2", 4}, "Titel");
        EXPECT_FALSE(update_stream_title(ice.https_url(), "", secret, "Titel", "native"));
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    setenv("VELMORA_LOG", "warn", 1);
    log::init_from_env();
    EXPECT_NE(log.find("Server-Ablehnung"), std::string::npos) << log;  // the log was captured
    EXPECT_NE(log.find("Now-Playing-Push fehlgeschlagen"), std::string::npos) << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(log.find(encoded), std::string::npos) << log;
    EXPECT_EQ(log.find(percent_encode(secret)), std::string::npos) << log;
}

}  // namespace
}  // namespace velmora::streaming
