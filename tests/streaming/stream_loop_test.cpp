// The connection loop against a scripted target and a clock that only moves when the loop sleeps
// (or when the target says time has passed), so backoff sequences run without waiting.
#include "streaming/stream_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"

namespace velmora::streaming {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FakeClock : public LoopClock {
  public:
    Clock::time_point now() override { return now_; }
    void sleep_for(std::chrono::milliseconds d) override { now_ += d; }
    void advance(Clock::duration d) { now_ += d; }

  private:
    Clock::time_point now_{};
};

// What the target does on each call, in order. A connect step either fails or succeeds; a write step
// fails or succeeds after letting `elapse` pass on the clock. Past the script, connect fails and raises
// the stop flag so every test ends.
struct Step {
    bool ok;
    Clock::duration elapse{};
};

class ScriptedTarget : public StreamTarget {
  public:
    ScriptedTarget(FakeClock& clock, std::atomic<bool>& stop) : clock_(clock), stop_(stop) {}
    std::deque<Step> connects, writes;
    std::vector<std::string> calls;
    std::vector<Clock::time_point> connect_times;
    size_t bytes_written = 0;

    const std::string& label() const override { return label_; }
    Result<std::string> connect() override {
        calls.push_back("connect");
        connect_times.push_back(clock_.now());
        if (connects.empty()) {
            stop_ = true;
            return err("script over");
        }
        Step s = connects.front();
        connects.pop_front();
        if (!s.ok) return err("refused");
        return std::string("HTTP/1.0 200 OK");
    }
    Status write(const EncodedChunk& chunk) override {
        calls.push_back("write");
        Step s = writes.empty() ? Step{true} : writes.front();
        if (!writes.empty()) writes.pop_front();
        clock_.advance(s.elapse);
        if (!s.ok) return err("Write: Broken pipe (os error 32)");
        bytes_written += chunk.size();
        return ok_status();
    }
    void close() override { calls.push_back("close"); }

  private:
    FakeClock& clock_;
    std::atomic<bool>& stop_;
    std::string label_ = "Test Source";
};

struct LoopRun {
    FakeClock clock;
    LoopShared shared{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<uint64_t>>(0),
                      std::make_shared<std::atomic<bool>>(false)};
    ScriptedTarget target{clock, *shared.stop};
    std::pair<Sender<EncodedChunk>, Receiver<EncodedChunk>> channel = make_channel<EncodedChunk>(128);
    int hook_calls = 0;

    // Runs the loop to its end; returns the log it wrote.
    std::string run(uint32_t delay) {
        setenv("VELMORA_LOG", "info", 1);
        setenv("VELMORA_LOG_STYLE", "never", 1);
        log::init_from_env();
        testing::internal::CaptureStderr();
        stream_connection_loop(target, channel.second, shared, "Test Source", delay, clock,
                               [this] { ++hook_calls; });
        return testing::internal::GetCapturedStderr();
    }
    void queue_chunks(int n, size_t size = 100) {
        for (int i = 0; i < n; ++i) channel.first.try_send(EncodedChunk(size, uint8_t(i)));
    }
    std::vector<double> waits_between_connects() const {
        std::vector<double> out;
        for (size_t i = 1; i < target.connect_times.size(); ++i)
            out.push_back(
                std::chrono::duration<double>(target.connect_times[i] - target.connect_times[i - 1]).count());
        return out;
    }
};

// Waits run in 200 ms slices until the deadline is reached, so each wait lasts exactly D here.
TEST(StreamLoop, BackoffDoublesUpToThirtySecondsFromTheBaseDelay) {
    struct Case {
        uint32_t delay;
        std::vector<double> waits;
    };
    for (const Case& c :
         {Case{3, {3, 6, 12, 24, 30, 30}}, Case{1, {1, 2, 4, 8, 16, 30}}, Case{45, {45, 30, 30}}}) {
        SCOPED_TRACE(c.delay);
        LoopRun r;
        for (size_t i = 0; i < c.waits.size(); ++i) r.target.connects.push_back({false});
        std::string log = r.run(c.delay);
        EXPECT_EQ(r.waits_between_connects(), c.waits);
        EXPECT_NE(log.find("[Test Source] Connect fehlgeschlagen (Versuch #1): refused — retry in " +
                           std::to_string(c.delay) + "s"),
                  std::string::npos)
            << log;
    }
}

TEST(StreamLoop, OnlyAConnectionOfThirtySecondsResetsTheDelay) {
    for (auto lasted : {29900ms, 30000ms}) {
        SCOPED_TRACE(lasted.count());
        LoopRun r;
        // Two failures (waits 3 and 6), a connection that breaks after `lasted`, then one more failure.
        r.target.connects = {{false}, {false}, {true}, {false}};
        r.target.writes = {{true, lasted}, {false}};
        r.queue_chunks(2);
        std::string log = r.run(3);
        bool reset = lasted >= 30s;
        auto waits = r.waits_between_connects();
        ASSERT_EQ(waits.size(), 4u);
        EXPECT_EQ(waits[0], 3);
        EXPECT_EQ(waits[1], 6);
        EXPECT_EQ(waits[2], std::chrono::duration<double>(lasted).count() + (reset ? 3 : 12));
        EXPECT_EQ(waits[3], reset ? 6 : 24);
        if (reset)
            EXPECT_NE(
                log.find("Verbindung abgerissen nach stabilem Senden: Write: Broken pipe (os error 32) — "
                         "reconnect in 3s"),
                std::string::npos)
                << log;
        else
            EXPECT_NE(log.find("Verbindung abgerissen: Write: Broken pipe (os error 32) — reconnect in 12s"),
                      std::string::npos)
                << log;
        // The attempt counter runs on across the successful connection.
        EXPECT_NE(log.find("[Test Source] verbunden: HTTP/1.0 200 OK (Versuch #3)"), std::string::npos)
            << log;
        EXPECT_NE(log.find("(Versuch #4): refused"), std::string::npos) << log;
        // The failed chunk is neither counted nor sent again.
        EXPECT_EQ(r.shared.bytes_sent->load(), 100u);
        EXPECT_EQ(r.channel.second.len(), 0u);
    }
}

TEST(StreamLoop, ZeroDelayTurnsReconnectingOff) {
    {
        LoopRun r;
        r.target.connects = {{false}, {true}};
        std::string log = r.run(0);
        EXPECT_EQ(r.target.calls, (std::vector<std::string>{"connect"}));
        EXPECT_NE(log.find("[Test Source] Connect fehlgeschlagen: refused — Reconnect ist aus, gebe auf"),
                  std::string::npos);
        EXPECT_EQ(log.find("Total"), std::string::npos) << log;
    }
    {
        LoopRun r;
        r.target.connects = {{true}, {true}};
        r.target.writes = {{true}, {false}};
        r.queue_chunks(3, 1023);
        std::string log = r.run(0);
        EXPECT_EQ(r.target.calls, (std::vector<std::string>{"connect", "write", "write", "close"}));
        EXPECT_FALSE(r.shared.connected->load());
        auto warn =
            log.find("Verbindung abgerissen: Write: Broken pipe (os error 32) — Reconnect ist aus, beende");
        auto total = log.find("[Test Source] disconnected. Total: 0 KB gesendet");
        EXPECT_NE(warn, std::string::npos) << log;
        EXPECT_NE(total, std::string::npos) << log;
        EXPECT_LT(warn, total);
    }
}

TEST(StreamLoop, StopWhileConnectedOrWaitingAndTheEndOfTheChannel) {
    {  // stop while sending: the User-Stop line; the total counts whole KB
        LoopRun r;
        r.target.connects = {{true}};
        r.queue_chunks(2, 1024);
        std::thread stopper([&] {
            while (r.shared.bytes_sent->load() < 2048) std::this_thread::sleep_for(5ms);
            r.shared.stop->store(true);
        });
        std::string log = r.run(3);
        stopper.join();
        EXPECT_NE(log.find("[Test Source] disconnected (User-Stop). Total: 2 KB gesendet"), std::string::npos)
            << log;
        EXPECT_EQ(r.target.calls.back(), "close");
        EXPECT_FALSE(r.shared.connected->load());
        EXPECT_EQ(r.hook_calls, 1);  // once per connection, after its first chunk
    }
    {  // stop during a wait: the plain total line, not User-Stop. The target raises the flag on its
       // failed connect, so the wait that follows sees it at its first look.
        LoopRun r;
        std::string log = r.run(3);
        EXPECT_EQ(r.target.connect_times.size(), 1u);
        EXPECT_EQ(r.clock.now(), r.target.connect_times[0]);
        EXPECT_NE(log.find("[Test Source] disconnected. Total: 0 KB gesendet"), std::string::npos) << log;
        EXPECT_EQ(log.find("User-Stop"), std::string::npos) << log;
    }
    {  // every sender gone: the channel-closed line, then the total
        LoopRun r;
        r.target.connects = {{true}};
        r.queue_chunks(1, 2048);
        r.channel.first = Sender<EncodedChunk>();
        std::string log = r.run(3);
        EXPECT_NE(log.find("[Test Source] MP3-Channel geschlossen, beende Streaming"), std::string::npos)
            << log;
        EXPECT_NE(log.find("[Test Source] disconnected. Total: 2 KB gesendet"), std::string::npos) << log;
        EXPECT_EQ(r.shared.bytes_sent->load(), 2048u);
    }
}

TEST(StreamLoop, ProtocolNamesPickTheirTarget) {
    StreamConfig config;
    config.shoutcast_sid = 7;
    struct Case {
        const char* name;
        const char* label;
    };
    for (auto c : {Case{" IceCast2 ", "Icecast 2 Source"}, Case{"auto", "Icecast 2 Source"},
                   Case{"dnas2", "Shoutcast v2 Source"}, Case{"SHOUTCAST1", "Shoutcast v1 Source"},
                   Case{"\u00a0sc1\u2003", "Shoutcast v1 Source"}, Case{" Native ", "Velmora Native"},
                   Case{"VELMORA-NATIVE", "Velmora Native"}}) {
        auto t = make_stream_target(c.name, config);
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ((*t)->label(), c.label);
    }
    auto unknown = spawn_stream("Foo", config);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unbekanntes Protokoll: 'foo'");
}

// The stop ends the reconnect wait: with a wait of an hour, a stop that sat it out would miss the
// generous bound by 59 minutes.
TEST(StreamLoop, AHandleOfAnUnreachableServerStopsWithinItsWait) {
    StreamConfig config;
    config.server_url = "http://127.0.0.1:1";  // nothing listens on port 1: refused at once
    config.reconnect_delay_secs = 3600;
    auto handle = spawn_stream("icecast2", config);
    ASSERT_TRUE(handle);
    EXPECT_EQ((*handle)->label, "Icecast 2 Source");
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE((*handle)->connected->load());
    auto start = Clock::now();
    handle->reset();
    EXPECT_LT(Clock::now() - start, 60s);
}

}  // namespace
}  // namespace velmora::streaming
