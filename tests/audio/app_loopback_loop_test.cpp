// The capture thread's poll loop, driven by a scripted client through the failures the sound
// server does not produce on demand.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "audio/app_loopback.h"
#include "common/log.h"
#include "common/thread_name.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the scripted client answers and what it was asked; shared with the test because the client
// itself moves into the loop.
struct Script {
    // Starting succeeds unless a test replaces this. The two functions below have no default, and
    // calling an empty std::function throws, so a test must set those its loop will reach.
    std::function<Status()> start = [] { return ok_status(); };
    std::function<Result<uint32_t>()> next_size;
    std::function<Result<LoopbackBuffer>()> get_buffer;
    int start_calls = 0, stop_calls = 0, size_calls = 0, buffer_calls = 0;
    std::vector<uint32_t> released;
    bool destroyed = false;
};

// Counts each call before passing it to the script, so attempts that fail are counted as well.
class ScriptedClient : public LoopbackClient {
  public:
    explicit ScriptedClient(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    // Lets a test see that the loop destroyed its client; the flag lives in the Script, which
    // outlasts the client.
    ~ScriptedClient() override { s_->destroyed = true; }
    Status start() override {
        ++s_->start_calls;
        return s_->start();
    }
    Result<uint32_t> next_packet_size() override {
        ++s_->size_calls;
        return s_->next_size();
    }
    Result<LoopbackBuffer> get_buffer() override {
        ++s_->buffer_calls;
        return s_->get_buffer();
    }
    void release_buffer(uint32_t frames) override { s_->released.push_back(frames); }
    void stop() override { ++s_->stop_calls; }

  private:
    std::shared_ptr<Script> s_;
};

// What the callback received: a copy of the samples for comparing values, and the original address
// for telling whether they were copied on the way.
struct Delivered {
    std::vector<std::vector<float>> blocks;
    std::vector<const float*> pointers;
};

class LoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both variables are set before init_from_env and overwrite what the environment held,
        // because the tests count exact pieces of the log text.
        setenv("VELMORA_LOG", "velmora_studio_lib::app_loopback=info", 1);
        setenv("VELMORA_LOG_STYLE", "never", 1);
        log::init_from_env();
        script = std::make_shared<Script>();
        stop = std::make_shared<std::atomic<bool>>(false);
    }

    // Runs the loop on this thread and answers what it logged.
    std::string run() {
        testing::internal::CaptureStderr();
        // This returns only when the loop ends by itself, so a script has to fail the start or
        // raise the stop flag; otherwise the test hangs.
        app_loopback_capture_loop(std::make_unique<ScriptedClient>(script), stop,
                                  [this](std::span<const float> s) {
                                      delivered.blocks.emplace_back(s.begin(), s.end());
                                      delivered.pointers.push_back(s.data());
                                  });
        return testing::internal::GetCapturedStderr();
    }

    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        // The search resumes one character after each hit, so overlapping matches count too: "aa"
        // occurs twice in "aaa".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    std::shared_ptr<Script> script;
    StopFlag stop;
    Delivered delivered;
};

TEST_F(LoopTest, StartFailureEndsTheThreadAtOnce) {
    script->start = [] { return Status(err("Gerät weg")); };
    // Set although it must not be called: a wrong poll then shows up in size_calls instead of as
    // an exception.
    script->next_size = [] { return Result<uint32_t>(0u); };
    std::string logged = run();
    EXPECT_EQ(count(logged, "IAudioClient::Start: Gerät weg"), 1);
    EXPECT_EQ(count(logged, "error"), 1);
    EXPECT_EQ(count(logged, "App-Loopback-Capture gestartet"), 0);
    EXPECT_EQ(count(logged, "App-Loopback-Capture beendet"), 0);
    EXPECT_EQ(script->size_calls, 0);
    // A client that never started is not stopped, but it is still destroyed.
    EXPECT_EQ(script->stop_calls, 0);
    EXPECT_TRUE(script->destroyed);
    EXPECT_FALSE(stop->load());  // the owner is not told
}

TEST_F(LoopTest, PacketsReachTheCallbackSilentOnesAsZeros) {
    std::vector<float> loud(2 * 480);
    for (size_t i = 0; i < loud.size(); ++i) loud[i] = 0.001f * static_cast<float>(i % 100);
    std::vector<float> garbage(2 * 480, 7.0f);  // a silent packet's data must not be read
    struct Step {
        uint32_t size;
        LoopbackBuffer buffer;
    };
    std::vector<Step> steps = {
        {480, {loud.data(), 480, false}}, {0, {}}, {480, {garbage.data(), 480, true}},
        {16, {loud.data(), 0, false}},  // no frames: nothing delivered, still released
        {16, {nullptr, 16, false}},     // no data: nothing delivered, still released
        {480, {loud.data(), 480, false}},
    };
    size_t at = 0;
    // The script moves on in two places: a size of 0 is used up here, since no buffer is fetched
    // for it, and other steps are used up by get_buffer. After the last step the flag is raised,
    // which also keeps steps[at] in range.
    script->next_size = [&]() -> Result<uint32_t> {
        if (at == steps.size()) {
            stop->store(true);
            return 0u;
        }
        uint32_t size = steps[at].size;
        if (size == 0) ++at;
        return size;
    };
    script->get_buffer = [&]() -> Result<LoopbackBuffer> { return steps[at++].buffer; };

    std::string logged = run();
    ASSERT_EQ(delivered.blocks.size(), 3u);
    EXPECT_EQ(delivered.blocks[0], loud);
    EXPECT_EQ(delivered.pointers[0], loud.data()) << "samples are passed without a copy";
    EXPECT_EQ(delivered.blocks[1], std::vector<float>(960, 0.0f));
    EXPECT_EQ(delivered.blocks[2], loud);
    // The frame count released is the buffer's own, not the announced size: the fourth step
    // announces 16 but holds 0 frames, so 0 is released. The empty poll releases nothing, which
    // leaves five entries for six steps.
    EXPECT_EQ(script->released, (std::vector<uint32_t>{480, 480, 0, 16, 480}));
    EXPECT_EQ(script->stop_calls, 1);
    EXPECT_TRUE(script->destroyed);
    EXPECT_EQ(count(logged, "App-Loopback-Capture gestartet"), 1);
    EXPECT_EQ(count(logged, "App-Loopback-Capture beendet"), 1);
}

// A client that keeps failing is retried every 10 ms but warned about at most once a second.
TEST_F(LoopTest, FailingPollsAreRetriedWithOneWarningPerSecond) {
    // The same failure is placed at either call of a poll; fail_size chooses which one, and the
    // other warning text proves where it was noticed.
    struct Case {
        const char* name;
        bool fail_size;
        const char* warning;
    };
    for (Case c : {Case{"packet size", true, "GetNextPacketSize: Verbindung verloren"},
                   Case{"buffer", false, "GetBuffer: Verbindung verloren"}}) {
        SCOPED_TRACE(c.name);
        // The first case leaves the stop flag raised and the counters used, so the second needs a
        // new script and flag. The delivered blocks are not reset, which works because neither
        // case delivers any.
        SetUp();
        // Less than a second, so a second warning is not yet due. Pauses of 10 ms give about 45
        // polls in 450 ms; the bounds of 10 and 60 leave room for a slow machine.
        auto until = Clock::now() + 450ms;
        script->next_size = [&]() -> Result<uint32_t> {
            if (Clock::now() >= until) stop->store(true);
            if (c.fail_size) return err("Verbindung verloren");
            return 480u;
        };
        script->get_buffer = [&]() -> Result<LoopbackBuffer> { return err("Verbindung verloren"); };
        std::string logged = run();
        EXPECT_EQ(count(logged, c.warning), 1);
        // 10 ms pauses: dozens of attempts, not thousands (busy loop) and not a handful (long sleeps).
        EXPECT_GE(script->size_calls, 10);
        EXPECT_LE(script->size_calls, 60);
        EXPECT_TRUE(delivered.blocks.empty());
        // A buffer that could not be fetched must not be released.
        EXPECT_TRUE(script->released.empty());
        EXPECT_EQ(script->stop_calls, 1);
        EXPECT_EQ(count(logged, "App-Loopback-Capture beendet"), 1);
    }
}

TEST_F(LoopTest, WarningComesBackAfterASecond) {
    // Long enough for the warning at the start and one more after a second, but well short of the
    // two seconds a third would need.
    auto until = Clock::now() + 1150ms;
    script->next_size = [&]() -> Result<uint32_t> {
        if (Clock::now() >= until) stop->store(true);
        return err("kaputt");
    };
    std::string logged = run();
    EXPECT_EQ(count(logged, "GetNextPacketSize: kaputt"), 2);
}

TEST_F(LoopTest, RaisedFlagEndsASpawnedThreadThatRunsUnderItsShortName) {
    std::mutex m;
    std::string thread_name;
    // Static storage lets the captureless lambda below use the packet.
    static std::vector<float> packet(960, 0.25f);
    std::atomic<int> polls{0};
    // Odd polls announce a packet and even ones an empty queue, so the loop keeps going through
    // both until the flag is raised.
    script->next_size = [&]() -> Result<uint32_t> { return ++polls % 2 ? 480u : 0u; };
    script->get_buffer = [] { return Result<LoopbackBuffer>(LoopbackBuffer{packet.data(), 480, false}); };
    std::atomic<int> blocks{0};
    // The callback runs on the spawned thread, which is why it can ask for that thread's name and
    // why its results need the mutex and the atomic counter.
    auto spawned = spawn_app_loopback_capture(std::make_unique<ScriptedClient>(script), stop,
                                              [&](std::span<const float>) {
                                                  char name[32] = {};
                                                  pthread_getname_np(pthread_self(), name, sizeof name);
                                                  std::lock_guard lock(m);
                                                  thread_name = name;
                                                  // Counted after the name is stored, so three blocks
                                                  // seen by the test mean that the name is there.
                                                  ++blocks;
                                              });
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    while (blocks.load() < 3) std::this_thread::sleep_for(1ms);
    stop->store(true);
    // The join comes before the checks: it makes the thread's last writes visible and ensures that
    // the client has been stopped and destroyed.
    spawned->join();
    EXPECT_EQ(thread_name, "app-loopback-ca");
    EXPECT_EQ(script->stop_calls, 1);
    EXPECT_TRUE(script->destroyed);
}

// Linux allows 16 bytes for a thread name including the NUL, which leaves 15: the 20-byte name
// loses its last five, while names of 8 and exactly 15 bytes stay whole.
TEST(ThreadName, CutTo15BytesOnACharacterBoundary) {
    EXPECT_EQ(os_thread_name("app-loopback-capture"), "app-loopback-ca");
    EXPECT_EQ(os_thread_name("vst3-gui"), "vst3-gui");
    EXPECT_EQ(os_thread_name("123456789012345"), "123456789012345");
    // "ä" takes two bytes; bytes 14 and 15 would split it.
    EXPECT_EQ(os_thread_name("12345678901234äb"), "12345678901234");
}

}  // namespace
}  // namespace velmora
