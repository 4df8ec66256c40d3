// A generated 1 kHz tone through the real MP3 encoder and the streaming thread to icecast2, heard
// by ffmpeg as a listener; titles set on the running stream as icecast reports them; the stream
// surviving a restart of icecast.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <thread>

#include "audio/encoder.h"
#include "common/log.h"
#include "streaming/metadata.h"
#include "streaming/now_playing_state.h"
#include "streaming/stream_loop.h"
#include "support/live_tone.h"
#include "support/test_servers.h"

namespace velmora::streaming {
namespace {

using test::Icecast;
using test::LiveTone;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::wait_for;

StreamConfig config_for(const std::string& url, const std::string& mount, const Icecast& ice) {
    StreamConfig c;
    c.server_url = url;
    c.mount = mount;
    c.source_password = ice.source_password;
    c.bitrate_kbps = 128;
    // Retries start 1 s after a loss and double from there (1, 2, 4, 8 s), so a server that is
    // soon back is found well inside the 40 s the restart test allows.
    c.reconnect_delay_secs = 1;
    return c;
}

// Takes the listener's URL, not the source's. The ASSERT leaves only this helper: the calling test
// is marked failed but goes on to its next line.
void expect_tone(const std::string& url) {
    auto samples = test::listen(url, 3);
    ASSERT_GT(samples.size(), 8000u * 2) << "the listener got too little audio from " << url;
    double share = test::median_tone_share(samples, 1000);
    // The tone must dominate and its neighbours stay nearly silent, so noise or a shifted pitch
    // fails: 48 kHz audio played as 44.1 kHz would turn 1000 Hz into about 919 Hz.
    EXPECT_GT(share, 0.8) << url;
    EXPECT_LT(test::median_tone_share(samples, 1500), 0.01) << url;
    EXPECT_LT(test::median_tone_share(samples, 700), 0.01) << url;
}

// Gives the text as it stands in the XML, so an ampersand in a title reads &amp; here. Callers
// pass the mount with its leading slash.
std::string reported_title(const Icecast& ice, const std::string& mount) {
    return test::extract_xml(ice.mount_stats(mount), "title");
}

TEST(StreamEndToEnd, IcecastOverPlainHttpAndTlsCarriesTheToneAndTitles) {
    Icecast ice = Icecast::from_env();
    struct Case {
        std::string url, mount;
    };
    // One mount comes without a leading slash and one with it, as the config and the title update
    // take both; the listener URL and the stats get the form with the slash.
    for (const Case& c : {Case{ice.http_url(), "e2e-plain"}, Case{ice.https_url(), "/e2e-tls"}}) {
        SCOPED_TRACE(c.url);
        LiveTone tone("icecast2", config_for(c.url, c.mount, ice));
        ASSERT_TRUE(wait_for([&] { return tone.stream().connected->load(); }, 10s));
        EXPECT_EQ(tone.stream().label, "Icecast 2 Source");
        std::string mount = c.mount.front() == '/' ? c.mount : "/" + c.mount;
        expect_tone(ice.http_url() + mount);
        // The streaming thread raises the counter, so the check waits for growth past this reading
        // instead of comparing once.
        const uint64_t before = tone.stream().bytes_sent->load();
        EXPECT_TRUE(wait_for([&] { return tone.stream().bytes_sent->load() > before; }, 10s))
            << "the stream stopped sending";

        // update_metadata's way: connection data of its own.
        auto status =
            update_stream_title(c.url, c.mount, ice.source_password, "Erste Nummer & mehr", "icecast2");
        ASSERT_TRUE(status) << status.error();
        EXPECT_TRUE(wait_for([&] { return reported_title(ice, mount) == "Erste Nummer &amp; mehr"; }, 5s))
            << reported_title(ice, mount);

        // The title callback's way: the live title target of the running stream.
        auto np = std::make_shared<NowPlayingState>();
        // The callback is built before the target is filled in, so the push works only if the
        // callback reads np->title_target when it is called.
        set_push_callback(*np, make_title_callback(np->title_target));
        set_stream_title_target(*np, LiveTitleTarget{c.url, c.mount, ice.source_password, "icecast2", {}});
        np->last_track->value = "Zweite Nummer";
        repush_last_track(*np);
        EXPECT_TRUE(wait_for([&] { return reported_title(ice, mount) == "Zweite Nummer"; }, 5s))
            << reported_title(ice, mount);
    }
}

TEST(StreamEndToEnd, ShoutcastV1ThroughIcecastsCompatiblePort) {
    Icecast ice = Icecast::from_env();
    // The source logs in one port above the listener port, for example 8001 when listeners use
    // 8000. It names no mount; the audio turns up under /sc1.
    std::string url = fmt::format("http://127.0.0.1:{}", ice.port + 1);
    LiveTone tone("shoutcast1", config_for(url, "", ice));
    ASSERT_TRUE(wait_for([&] { return tone.stream().connected->load(); }, 10s));
    expect_tone(ice.http_url() + "/sc1");
    // The title goes to the listener port below the source port, with stream ID and password.
    auto status = update_stream_title(url, "", ice.source_password, "Shout Title", " SC1 ");
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(wait_for([&] { return reported_title(ice, "/sc1") == "Shout Title"; }, 5s))
        << reported_title(ice, "/sc1");
}

// Detection and reconnection times are printed for the record.
TEST(StreamEndToEnd, ARestartOfTheServerIsBridgedAndTheTitleComesBack) {
    Icecast ice = Icecast::from_env();
    auto np = std::make_shared<NowPlayingState>();
    set_push_callback(*np, make_title_callback(np->title_target));
    // Target and title are in place before the stream starts, because the hook may run as soon as
    // the first connection sends.
    set_stream_title_target(
        *np, LiveTitleTarget{ice.http_url(), "e2e-restart", ice.source_password, "icecast2", {}});
    np->last_track->value = "Vor dem Neustart";

    LiveTone tone("icecast2", config_for(ice.http_url(), "e2e-restart", ice), make_repush_hook(np));
    ASSERT_TRUE(wait_for([&] { return tone.stream().connected->load(); }, 10s));
    // The first connection already carries the title, pushed by the streaming thread itself.
    EXPECT_TRUE(wait_for([&] { return reported_title(ice, "/e2e-restart") == "Vor dem Neustart"; }, 5s));

    auto stopping = Clock::now();
    ice.stop();
    auto gone = Clock::now();
    ASSERT_TRUE(wait_for([&] { return !tone.stream().connected->load(); }, 40s));
    auto detected = Clock::now();
    // Keeps the server away for a second after the loss is noticed. A retry refused in that time
    // doubles the next wait, which the printed reconnect time then includes.
    std::this_thread::sleep_for(1s);
    auto restarted = Clock::now();
    ice.start();
    ASSERT_TRUE(wait_for([&] { return tone.stream().connected->load(); }, 40s));
    auto reconnected = Clock::now();
    auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::cout << fmt::format(
        "restart: server gone {} ms after the stop began, loss detected after {} ms; reconnected {} ms after "
        "the start began\n",
        ms(gone - stopping), ms(detected - stopping), ms(reconnected - restarted));

    // The same stream object carries on here. The restarted server can know the title only from
    // the hook's push on the new connection.
    expect_tone(ice.http_url() + "/e2e-restart");
    EXPECT_TRUE(wait_for([&] { return reported_title(ice, "/e2e-restart") == "Vor dem Neustart"; }, 5s))
        << reported_title(ice, "/e2e-restart");
}

}  // namespace
}  // namespace velmora::streaming
