/*
 * Checks how a listening address is built from server URL, mount and hosted service, and how start
 * arguments turn into a stream configuration. The addresses come from a table of inputs and exact
 * results. The configuration test converts one argument object twice and changes only some fields
 * in between, so whatever the first half set still holds in the second.
 */
#include "core/stream_commands.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(StreamCommands, ListenHints) {
    struct Case {
        const char* url;
        const char* mount;
        const char* service;
        const char* hint;
    };
    const Case cases[] = {
        {"http://radio.example:8000//", "live", "", "http://radio.example:8000/live"},
        {"http://radio.example:8000/", "/live", "", "http://radio.example:8000/live"},
        {"http://radio.example:8000", "", "", "http://radio.example:8000/"},
        {"///", "live", "", "/live"},
        {" http://radio.example ", " live", "", " http://radio.example / live"},  // not trimmed
        {"https://ingest.hosted.example/x", "//live", "hosted.example", "https://hosted.example/live.mp3"},
        {"https://other.example", "live", "hosted.example", "https://other.example/live"},
    };
    for (const Case& c : cases) EXPECT_EQ(listen_hint(c.url, c.mount, c.service), c.hint) << c.url;
    // No hosted service in this build: an empty host must not match every URL.
    EXPECT_EQ(listen_hint("https://hosted.example", "live"), "https://hosted.example/live");
}

TEST(StreamCommands, ConfigFromTheArgument) {
    StartStreamArgs a;
    a.protocol = " Native ";
    a.server_url = " \u00a0wss://radio.example ";
    a.mount = " live\t";
    a.source_password = " pw ";
    a.bitrate = 96;
    auto c = stream_config_from(a, 1);
    EXPECT_EQ(c.server_url, "wss://radio.example");
    EXPECT_EQ(c.mount, "live");
    // Unlike URL and mount, the password keeps its outer spaces, since they can be part of it.
    EXPECT_EQ(c.source_password, " pw ");
    EXPECT_EQ(c.station_name, "Velmora Studio Live");
    EXPECT_EQ(c.genre, "Various");
    EXPECT_EQ(c.api_key, "");
    EXPECT_EQ(c.shoutcast_sid, std::nullopt);
    EXPECT_EQ(c.sample_rate, 48000u);
    EXPECT_EQ(c.channels, 1);
    EXPECT_EQ(c.reconnect_delay_secs, 3u);
    EXPECT_EQ(c.bitrate_kbps, 96u);

    a.protocol = "icecast2";
    a.station_name = "";
    a.genre = "Jazz";
    a.shoutcast_sid = 5;
    a.reconnect_delay_secs = 0;
    c = stream_config_from(a, 6);
    EXPECT_EQ(c.sample_rate, 44100u);
    // Six input channels are brought down to stereo, while the single channel above stayed mono.
    EXPECT_EQ(c.channels, 2);
    // A field set to empty is not the same as one left unset: only the unset name above got the
    // default. Likewise the delay of 0 below is kept and not replaced by 3.
    EXPECT_EQ(c.station_name, "");
    EXPECT_EQ(c.genre, "Jazz");
    EXPECT_EQ(c.shoutcast_sid, 5u);
    EXPECT_EQ(c.reconnect_delay_secs, 0u);
}

}  // namespace
}  // namespace velmora
