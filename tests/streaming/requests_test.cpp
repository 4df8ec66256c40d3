// The exact bytes of the source requests and title updates.
#include <gtest/gtest.h>

#include "platform/net/base64.h"
#include "streaming/http_source_target.h"
#include "streaming/metadata.h"
#include "streaming/shoutcast_v1_target.h"

namespace velmora::streaming {
namespace {

StreamConfig sample_config() {
    StreamConfig c;
    c.server_url = "http://radio.example:8000";
    c.mount = "live";
    c.source_password = "hack:me";
    c.station_name = "Night\r\nShift";
    c.genre = "Jazz\n";
    c.shoutcast_sid = 3;
    c.bitrate_kbps = 128;
    c.sample_rate = 44100;
    c.channels = 2;
    return c;
}

TEST(SourceRequest, PutHasNoStreamIdAndPostCarriesIt) {
    StreamConfig c = sample_config();
    SourceUrl url{"radio.example", 8000, "", false};
    const std::string auth = "Authorization: Basic " + net::base64_encode("source:hack:me") + "\r\n";
    EXPECT_EQ(net::base64_encode("source:hack:me"), "c291cmNlOmhhY2s6bWU=");
    std::string tail =
        "User-Agent: Velmora-Studio/0.1 (+https://velmora.studio)\r\n"
        "Content-Type: audio/mpeg\r\nContent-Length: 2147483647\r\n";
    std::string ice =
        "Ice-Name: NightShift\r\nIce-Genre: Jazz\r\nIce-Bitrate: 128\r\nIce-Public: 1\r\n"
        "Ice-Audio-Info: bitrate=128;channels=2;samplerate=44100\r\n\r\n";
    EXPECT_EQ(build_source_request(c, "PUT", std::nullopt, url),
              "PUT /live HTTP/1.1\r\nHost: radio.example:8000\r\n" + auth + tail + ice);
    EXPECT_EQ(build_source_request(c, "POST", 3, url),
              "POST /live HTTP/1.1\r\nHost: radio.example:8000\r\n" + auth + tail + "SID: 3\r\n" + ice);

    // A URL path goes in front of the mount; a mount with slashes is sent as it is.
    c.mount = "/a/";
    SourceUrl with_path{"radio.example", 443, "/stream", true};
    EXPECT_EQ(build_source_request(c, "PUT", std::nullopt, with_path).substr(0, 28),
              "PUT /stream/a/ HTTP/1.1\r\nHos");
    c.mount = "";
    EXPECT_EQ(build_source_request(c, "PUT", std::nullopt, url).substr(0, 21), "PUT /live HTTP/1.1\r\nH");
}

TEST(SourceRequest, ShoutcastV1HeaderBlock) {
    EXPECT_EQ(build_icy_headers(sample_config()),
              "icy-name:NightShift\r\nicy-genre:Jazz\r\nicy-pub:1\r\nicy-br:128\r\n"
              "icy-url:https://velmora.studio\r\n"
              "icy-audio-info:ice-samplerate=44100;ice-channels=2;ice-bitrate=128\r\n"
              "content-type:audio/mpeg\r\n\r\n");
}

TEST(TitleRequest, PercentEncodingAndPathsPerFamily) {
    EXPECT_EQ(percent_encode("A & B/C"), "A%20%26%20B%2FC");
    EXPECT_EQ(percent_encode("é-._~+%"), "%C3%A9-._~%2B%25");

    TitleUrl plain{"h", 8000, "", false};
    TitleUrl with_path{"h", 443, "/radio", true};
    struct Case {
        TitleFamily family;
        const TitleUrl& url;
        const char* mount;
        std::optional<uint32_t> sid;
        const char* path;
    };
    const Case cases[] = {
        {TitleFamily::Icecast, plain, "live", std::nullopt,
         "/admin/metadata?mount=%2Flive&mode=updinfo&song=%20A%26B&charset=UTF-8"},
        {TitleFamily::Icecast, plain, " ", std::nullopt,
         "/admin/metadata?mount=%2Flive&mode=updinfo&song=%20A%26B&charset=UTF-8"},
        {TitleFamily::Icecast, with_path, "/x y", std::nullopt,
         "/radio/admin/metadata?mount=%2Fx%20y&mode=updinfo&song=%20A%26B&charset=UTF-8"},
        {TitleFamily::ShoutcastV2, plain, "live", std::nullopt,
         "/admin.cgi?sid=1&mode=updinfo&song=%20A%26B&pass=p%26w"},
        {TitleFamily::ShoutcastV2, plain, "live", 4,
         "/admin.cgi?sid=4&mode=updinfo&song=%20A%26B&pass=p%26w"},
        {TitleFamily::ShoutcastV1, with_path, "live", std::nullopt,
         "/radio/admin.cgi?sid=1&mode=updinfo&song=%20A%26B&pass=p%26w"},
        {TitleFamily::Native, plain, "live", 4, "/admin.cgi?sid=1&mode=updinfo&song=%20A%26B&pass=p%26w"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(title_request_path(c.family, c.url, c.mount, " A&B", "p&w", c.sid), c.path);

    EXPECT_EQ(title_family(" ShoutCast2 "), TitleFamily::ShoutcastV2);
    EXPECT_EQ(title_family("dnas1"), TitleFamily::ShoutcastV1);
    EXPECT_EQ(title_family("velmora-native"), TitleFamily::Native);
    EXPECT_EQ(title_family(""), TitleFamily::Icecast);
}

TEST(TitleRequest, OneAddressIpv4First) {
    // localhost has an IPv6 and an IPv4 address; the title goes to the IPv4 one whatever the resolver's
    // order.
    auto a = resolve_host("localhost:8000", "localhost", 8000);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->text(), "127.0.0.1:8000");
}

TEST(TitleRequest, BlankTitleFailsBeforeAnyConnection) {
    // The host cannot be resolved: a blank title must fail before anything reaches the network.
    auto r = update_stream_title("http://nowhere.invalid:8000", "live", "pw", " \t\u00a0", "icecast2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Titel darf nicht leer sein");
}

}  // namespace
}  // namespace velmora::streaming
