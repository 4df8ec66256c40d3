// The chain worker without plug-ins: counters, channel handling, output changes, status record.
#include "vst3/chain/worker.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "vst3/chain/chain_status.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

struct WorkerFixture : ::testing::Test {
    std::shared_ptr<PluginWorker> worker;

    void SetUp() override {
        auto w = spawn_plugin_worker();
        ASSERT_TRUE(w.ok());
        worker = *w;
    }
    // Sends a block and waits until the worker has counted it in and, unless it passes the block
    // over without counting it out (sent or dropped), counted it out too.
    void feed(std::vector<float> samples, bool counted_out = true) {
        auto& s = *worker->shared;
        const uint64_t in = s.chunks_in.load() + 1;
        if (counted_out) ++outcomes;
        ASSERT_EQ(worker->input.try_send(AudioBlock{std::move(samples), 2}), SendStatus::Ok);
        auto end = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < end) {
            if (s.chunks_in == in && s.chunks_out + s.chunks_dropped == outcomes) break;
            std::this_thread::sleep_for(1ms);
        }
        // A block counted only in leaves no trace to wait for; the next feed queues behind it.
    }
    std::tuple<uint64_t, uint64_t, uint64_t> counters() {
        auto& s = *worker->shared;
        return {s.chunks_in.load(), s.chunks_out.load(), s.chunks_dropped.load()};
    }
    uint64_t outcomes = 0;
};

TEST_F(WorkerFixture, StatusBeforeAnyBlock) {
    EXPECT_EQ(
        write_compact(chain_status_snapshot(*worker)),
        R"({"slots":[)"
        R"({"index":0,"plugin_loaded":false,"plugin_name":null,"plugin_vendor":null,"bypass":false,"wet":1.0,"process_count":0},)"
        R"({"index":1,"plugin_loaded":false,"plugin_name":null,"plugin_vendor":null,"bypass":false,"wet":1.0,"process_count":0},)"
        R"({"index":2,"plugin_loaded":false,"plugin_name":null,"plugin_vendor":null,"bypass":false,"wet":1.0,"process_count":0},)"
        R"({"index":3,"plugin_loaded":false,"plugin_name":null,"plugin_vendor":null,"bypass":false,"wet":1.0,"process_count":0})"
        R"(],"sample_rate":null,"chunks_in":0,"chunks_out":0,"chunks_dropped":0})");
}

TEST_F(WorkerFixture, WithoutOutputEveryBlockCountsAsDropped) {
    feed({0.1f, 0.2f});
    feed({0.1f, 0.2f});
    EXPECT_EQ(counters(), std::make_tuple(2u, 0u, 2u));
}

TEST_F(WorkerFixture, ChannelLayoutsLeaveAsMonoOrStereo) {
    struct Case {
        const char* what;
        uint16_t channels;
        std::vector<float> in;
        uint16_t out_channels;
        std::vector<float> out;
    } cases[] = {
        {"stereo passes unchanged", 2, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.1f, 0.2f, 0.3f, 0.4f}},
        {"six channels: the first two of each frame",
         6,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
         2,
         {1, 2, 7, 8}},
        {"channel count 0 is mono", 0, {0.5f, -0.25f}, 1, {0.5f, -0.25f}},
        {"mono", 1, {0.5f, -0.25f, 0.125f}, 1, {0.5f, -0.25f, 0.125f}},
        {"a partial frame at the end is left out", 2, {0.1f, 0.2f, 0.3f}, 2, {0.1f, 0.2f}},
    };
    auto [tx, rx] = make_channel<AudioBlock>(8);
    set_output(*worker, tx);
    for (auto& c : cases) {
        set_channels(*worker, c.channels);
        feed(c.in);
        AudioBlock got;
        ASSERT_EQ(rx.recv_timeout(got, 1s), RecvStatus::Ok) << c.what;
        EXPECT_EQ(got.channels, c.out_channels) << c.what;
        EXPECT_EQ(got.samples, c.out) << c.what;
    }
    // 6001 samples of six channels: 1000 frames, sent on as 2000 stereo samples.
    set_channels(*worker, 6);
    feed(std::vector<float>(6001, 0.5f));
    AudioBlock got;
    ASSERT_EQ(rx.recv_timeout(got, 1s), RecvStatus::Ok);
    EXPECT_EQ(got.samples.size(), 2000u);
}

TEST_F(WorkerFixture, BlockShorterThanAFrameIsOnlyCountedIn) {
    feed({0.5f}, false);
    EXPECT_EQ(counters(), std::make_tuple(1u, 0u, 0u));
}

TEST_F(WorkerFixture, FullOutputDropsAndAVanishedEncoderClearsTheOutput) {
    auto [tx, rx] = make_channel<AudioBlock>(1);
    set_output(*worker, tx);
    feed({0.1f, 0.1f});
    feed({0.1f, 0.1f});
    EXPECT_EQ(counters(), std::make_tuple(2u, 1u, 1u)) << "the second block finds the channel full";

    { auto gone = std::move(rx); }
    tx = Sender<AudioBlock>();
    feed({0.1f, 0.1f}, false);
    feed({0.1f, 0.1f});
    EXPECT_EQ(counters(), std::make_tuple(4u, 1u, 2u))
        << "the third block was counted neither sent nor dropped and cleared the output";

    auto [tx2, rx2] = make_channel<AudioBlock>(4);
    set_output(*worker, std::move(tx2));
    feed({0.1f, 0.1f});
    EXPECT_EQ(counters(), std::make_tuple(5u, 2u, 2u));
    set_output(*worker, Sender<AudioBlock>());
    feed({0.1f, 0.1f});
    EXPECT_EQ(counters(), std::make_tuple(6u, 2u, 3u));
}

// Ten blocks (what a gathering period brings) leave as one burst: the output hears of them at once,
// though its own count would wait for far more.
TEST_F(WorkerFixture, GatheredBlocksLeaveAsOneBurstThatWakesTheOutput) {
    auto [tx, rx] = make_channel<AudioBlock>(64, 64);
    set_output(*worker, tx);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(worker->input.try_send(AudioBlock{{float(i), float(i)}, 2}), SendStatus::Ok);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        AudioBlock got;
        ASSERT_EQ(rx.recv_timeout(got, 60s), RecvStatus::Ok) << "block " << i;
        EXPECT_EQ(got.samples, (std::vector<float>{float(i), float(i)}));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the burst waited for the output's count";
}

// Blocks still gathering in the input when the output is replaced belong to the old output (the end
// of a recording): they are handed on before set_output returns.
TEST_F(WorkerFixture, ReplacingTheOutputHandsOnWhatHasGathered) {
    auto [tx, rx] = make_channel<AudioBlock>(64);
    set_output(*worker, tx);
    tx = Sender<AudioBlock>();
    for (float v : {0.25f, 0.5f, 0.75f})
        ASSERT_EQ(worker->input.try_send(AudioBlock{{v, v}, 2}), SendStatus::Ok);
    set_output(*worker, Sender<AudioBlock>());
    for (float v : {0.25f, 0.5f, 0.75f}) {
        AudioBlock got;
        ASSERT_EQ(rx.try_recv(got), RecvStatus::Ok) << "block " << v << " had not arrived";
        EXPECT_EQ(got.samples, (std::vector<float>{v, v}));
    }
    AudioBlock none;
    EXPECT_EQ(rx.recv_timeout(none, 1s), RecvStatus::Disconnected) << "the old output was let go";
    EXPECT_EQ(counters(), std::make_tuple(3u, 3u, 0u));
}

TEST_F(WorkerFixture, ThreadCarriesItsName) {
    std::string names;
    DIR* d = opendir("/proc/self/task");
    ASSERT_TRUE(d);
    while (dirent* e = readdir(d)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        if (std::getline(comm, n)) names += n + ";";
    }
    closedir(d);
    EXPECT_NE(names.find("vst3-plugin-wor;"), std::string::npos) << names;
}

}  // namespace
