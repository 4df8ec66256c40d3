#include "common/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace velmora;
using namespace std::chrono_literals;

TEST(Channel, TrySendNeverWaitsAndHandsBackWhenFull) {
    auto [tx, rx] = make_channel<std::vector<int>>(2);
    std::vector<int> a{1}, b{2}, c{3};
    EXPECT_EQ(tx.try_send(a), SendStatus::Ok);
    EXPECT_EQ(tx.try_send(b), SendStatus::Ok);
    EXPECT_EQ(tx.try_send(c), SendStatus::Full);
    EXPECT_EQ(c, std::vector<int>{3});  // not consumed
    std::vector<int> out;
    EXPECT_EQ(rx.recv_timeout(out, 0ms), RecvStatus::Ok);
    EXPECT_EQ(out, std::vector<int>{1});
    EXPECT_EQ(tx.try_send(c), SendStatus::Ok);
}

TEST(Channel, ReceiverSeesAllSendersGoneOnlyAfterDraining) {
    auto [tx, rx] = make_channel<int>(4);
    {
        Sender<int> copy = tx;
        EXPECT_EQ(copy.try_send(7), SendStatus::Ok);
    }
    Sender<int> moved = std::move(tx);
    int v = 0;
    EXPECT_EQ(rx.recv_timeout(v, 10ms), RecvStatus::Ok);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(rx.recv_timeout(v, 10ms), RecvStatus::Timeout);
    moved = Sender<int>();  // last sender gone
    EXPECT_EQ(rx.recv_timeout(v, 1s), RecvStatus::Disconnected);
}

TEST(Channel, BlockedReceiverWakesWhenLastSenderDrops) {
    auto [tx, rx] = make_channel<int>(1);
    std::thread t([s = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        s = Sender<int>();
    });
    int v;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_timeout(v, 120s), RecvStatus::Disconnected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the receiver sat out its time-out";
    t.join();
}

TEST(Channel, SenderSeesReceiverGone) {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_FALSE(tx.receiver_gone());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_EQ(tx.try_send(1), SendStatus::Disconnected);
}

TEST(Channel, ValuesKeepTheirOrderAcrossWrapAroundAndGrowth) {
    auto [tx, rx] = make_channel<std::vector<int>>(1000);
    int next_in = 0, next_out = 0;
    std::vector<int> out;
    // Uneven rounds of sends and receives: the storage wraps around while values wait, then grows
    // with values on both sides of its end.
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 5 + round % 7 * 3; ++i)
            ASSERT_EQ(tx.try_send(std::vector<int>{next_in++}), SendStatus::Ok);
        for (int i = 0; i < 4 + round % 5; ++i) {
            ASSERT_EQ(rx.try_recv(out), RecvStatus::Ok);
            ASSERT_EQ(out, std::vector<int>{next_out++});
        }
        ASSERT_EQ(rx.len(), static_cast<size_t>(next_in - next_out));
    }
    while (rx.try_recv(out) == RecvStatus::Ok) ASSERT_EQ(out, std::vector<int>{next_out++});
    EXPECT_EQ(next_out, next_in);
}

// A gathering channel (wake-up count 3): the receiver sleeps through the first two values, wakes at
// the third and then takes every queued value without waiting again.
TEST(GatheringChannel, WakesAtTheCountThenDrainsWithoutWaiting) {
    auto [tx, rx] = make_channel<int>(8, 3);
    std::atomic<int> first{0};
    std::thread receiver([&rx = rx, &first] {
        int v = 0;
        if (rx.recv_timeout(v, 60s) == RecvStatus::Ok) first = v;
    });
    EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
    EXPECT_EQ(tx.try_send(2), SendStatus::Ok);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(first.load(), 0) << "woken before the third value";
    EXPECT_EQ(tx.try_send(3), SendStatus::Ok);
    receiver.join();  // a receiver that missed the wake-up would sit out its 60 s here
    EXPECT_EQ(first.load(), 1);

    // Values 2 and 3 are left from that wake-up: taken at once, not after gathering three more.
    const auto start = std::chrono::steady_clock::now();
    for (int expected : {2, 3}) {
        int v = 0;
        ASSERT_EQ(rx.recv_timeout(v, 120s), RecvStatus::Ok);
        EXPECT_EQ(v, expected);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

// Fewer values than the count still arrive: at the end of the time-out, and at once when the last
// sender goes.
TEST(GatheringChannel, TimeOutAndDisconnectHandOverAFewValues) {
    auto [tx, rx] = make_channel<int>(8, 4);
    int v = 0;
    EXPECT_EQ(rx.recv_timeout(v, 20ms), RecvStatus::Timeout);
    EXPECT_EQ(tx.try_send(5), SendStatus::Ok);
    EXPECT_EQ(rx.recv_timeout(v, 20ms), RecvStatus::Ok);
    EXPECT_EQ(v, 5);

    EXPECT_EQ(tx.try_send(6), SendStatus::Ok);
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([s = std::move(tx)]() mutable {
        std::this_thread::sleep_for(50ms);
        s = Sender<int>();
    });
    EXPECT_EQ(rx.recv_timeout(v, 60s), RecvStatus::Ok);
    EXPECT_EQ(v, 6);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(rx.recv_timeout(v, 60s), RecvStatus::Disconnected);
    sender.join();
}

// A burst queued with try_queue wakes nobody; wake() then hands the whole burst over, however few
// values it holds, and a wake() with nothing queued ends a wait empty-handed.
TEST(GatheringChannel, QueuedBurstWaitsForWakeAndThenGoesWhole) {
    auto [tx, rx] = make_channel<int>(8, 4);
    std::atomic<bool> taken{false};
    std::vector<int> got;
    std::thread receiver([&rx = rx, &taken, &got] {
        int v = 0;
        if (rx.recv_timeout(v, 60s) != RecvStatus::Ok) return;
        taken = true;
        got.push_back(v);
        while (rx.try_recv(v) == RecvStatus::Ok) got.push_back(v);
    });
    for (int v : {1, 2, 3}) EXPECT_EQ(tx.try_queue(v), SendStatus::Ok);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(taken.load()) << "woken by a queued value";
    tx.wake();
    receiver.join();  // a wake that went unheard would leave the receiver in its 60 s wait
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));

    // One value, fewer than the count: the wake alone hands it over.
    EXPECT_EQ(tx.try_queue(4), SendStatus::Ok);
    tx.wake();
    int v = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_timeout(v, 60s), RecvStatus::Ok);
    EXPECT_EQ(v, 4);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    tx.wake();
    EXPECT_EQ(rx.recv_timeout(v, 60s), RecvStatus::Timeout) << "a wake with nothing queued";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    auto [full_tx, full_rx] = make_channel<int>(1, 1);
    EXPECT_EQ(full_tx.try_queue(5), SendStatus::Ok);
    EXPECT_EQ(full_tx.try_queue(6), SendStatus::Full);
    { auto gone = std::move(full_rx); }
    EXPECT_EQ(full_tx.try_queue(7), SendStatus::Disconnected);
}

// A periodic receiver: an idle one is woken by the first value; after a wake-up that brought values
// it sleeps its whole period however many values come, and then takes them all; a period that brings
// nothing makes it idle again; wake() and the last sender going end a period early.
TEST(PeriodicChannel, ValuesWakeOnlyAnIdleReceiver) {
    auto [tx, rx] = make_channel<int>(8, kNeverByCount);
    using Clock = std::chrono::steady_clock;
    auto later = [&tx = tx](std::chrono::milliseconds after, int v) {
        return std::thread([&tx, after, v]() mutable {
            std::this_thread::sleep_for(after);
            EXPECT_EQ(tx.try_send(v), SendStatus::Ok);
        });
    };
    int v = 0;
    auto start = Clock::now();
    std::thread first = later(50ms, 1);
    EXPECT_EQ(rx.recv_periodic(v, 60s, 60s), RecvStatus::Ok);
    EXPECT_EQ(v, 1);
    EXPECT_LT(Clock::now() - start, 30s) << "an idle receiver missed its wake-up";
    first.join();

    EXPECT_EQ(rx.try_recv(v), RecvStatus::Timeout);
    for (int value : {2, 3}) EXPECT_EQ(tx.try_send(value), SendStatus::Ok);
    start = Clock::now();
    EXPECT_EQ(rx.recv_periodic(v, 300ms, 60s), RecvStatus::Ok);
    EXPECT_GE(Clock::now() - start, 300ms) << "values woke the receiver within its period";
    EXPECT_EQ(v, 2);
    EXPECT_EQ(rx.recv_periodic(v, 300ms, 60s), RecvStatus::Ok) << "the rest of the wake-up at once";
    EXPECT_EQ(v, 3);

    // The next period brings nothing: idle again, and a value after it wakes the receiver.
    start = Clock::now();
    std::thread fourth = later(1s, 4);
    EXPECT_EQ(rx.recv_periodic(v, 100ms, 60s), RecvStatus::Ok);
    EXPECT_EQ(v, 4);
    EXPECT_LT(Clock::now() - start, 30s);
    fourth.join();

    std::thread waker([&tx = tx] {
        std::this_thread::sleep_for(50ms);
        tx.wake();
    });
    start = Clock::now();
    EXPECT_EQ(rx.recv_periodic(v, 60s, 60s), RecvStatus::Timeout) << "wake() with nothing queued";
    EXPECT_LT(Clock::now() - start, 30s);
    waker.join();

    std::thread leaving([s = std::move(tx)]() mutable {
        std::this_thread::sleep_for(50ms);
        s = Sender<int>();
    });
    start = Clock::now();
    EXPECT_EQ(rx.recv_periodic(v, 60s, 60s), RecvStatus::Disconnected);
    EXPECT_LT(Clock::now() - start, 30s);
    leaving.join();
}

// What a periodic receiver took out of the queue but has not handed out yet still takes room: the
// capacity bounds everything between the senders and the receiver's caller.
TEST(PeriodicChannel, ValuesTakenOutStillCountAgainstTheCapacity) {
    auto [tx, rx] = make_channel<int>(3, kNeverByCount);
    for (int v : {1, 2, 3}) EXPECT_EQ(tx.try_send(v), SendStatus::Ok);
    int v = 0;
    EXPECT_EQ(rx.recv_periodic(v, 10ms, 10ms), RecvStatus::Ok);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(tx.try_send(4), SendStatus::Ok);
    EXPECT_EQ(tx.try_send(5), SendStatus::Full) << "two values taken out and one queued fill three places";
    EXPECT_EQ(rx.len(), 3u);
    for (int expected : {2, 3, 4}) {
        ASSERT_EQ(rx.try_recv(v), RecvStatus::Ok);
        EXPECT_EQ(v, expected);
    }
    EXPECT_EQ(tx.try_send(5), SendStatus::Ok);
}
