#include "util/async.h"

#include <gtest/gtest.h>

using namespace kavro;
using namespace std::chrono_literals;

namespace {

struct AsyncTest : ::testing::Test {
    Runtime rt{4};
    template <class T>
    T run(awaitable<T> op) {
        return run_sync(rt.executor(), std::move(op));
    }
};

}  // namespace

TEST_F(AsyncTest, MutexSerialisesTasks) {
    AsyncMutex m(rt.executor());
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::atomic<int> done{0};
    auto worker = [&]() -> awaitable<void> {
        for (int i = 0; i < 20; ++i) {
            auto g = co_await m.lock();
            int now = ++inside;
            max_inside = std::max(max_inside.load(), now);
            co_await sleep_for(100us);
            --inside;
        }
        ++done;
    };
    run([&]() -> awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        co_await (worker() && worker() && worker() && worker());
    }());
    EXPECT_EQ(done, 4);
    EXPECT_EQ(max_inside, 1);
}

TEST_F(AsyncTest, WaitingForTheMutexCanTimeOut) {
    AsyncMutex m(rt.executor());
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(m.try_lock());
    auto got = run(with_timeout(m.lock(), 20ms));
    EXPECT_FALSE(got);
    held->release();
    // The timed-out waiter left nothing behind: the lock is free.
    auto again = m.try_lock();
    EXPECT_TRUE(again);
}

TEST_F(AsyncTest, SignalWakesOnlyCurrentWaiters) {
    WakeSignal sig(rt.executor());
    auto early = sig.waiter();
    sig.notify();  // fired before the wait starts: kept by the waiter
    EXPECT_TRUE(early.fired());
    EXPECT_TRUE(run(with_timeout(early.wait(), 1s)));

    auto late = sig.waiter();  // made after the notify: not woken by it
    EXPECT_FALSE(late.fired());
    EXPECT_FALSE(run(with_timeout(late.wait(), 30ms)));
    EXPECT_EQ(sig.waiter_count(), 1u);
}

TEST_F(AsyncTest, SignalWakesWaiterDuringWait) {
    WakeSignal sig(rt.executor());
    auto w = sig.waiter();
    asio::steady_timer t(rt.executor(), 20ms);
    t.async_wait([&](boost::system::error_code) { sig.notify(); });
    auto start = std::chrono::steady_clock::now();
    // Woken long before the sleep's end, with room for a busy machine.
    bool completed = run(sleep_unless_signalled(120s, w));
    EXPECT_FALSE(completed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_F(AsyncTest, CancelSideWinsWhenAlreadyFired) {
    WakeSignal sig(rt.executor());
    auto w = sig.waiter();
    sig.notify();
    auto immediate = []() -> awaitable<int> { co_return 5; };
    EXPECT_EQ(run(unless_signalled(immediate(), w)), std::nullopt);

    auto w2 = sig.waiter();
    EXPECT_EQ(run(unless_signalled(immediate(), w2)), 5);
}

TEST_F(AsyncTest, OffloadRunsOnThePoolAndReturns) {
    auto tid = std::this_thread::get_id();
    auto r = run([&]() -> awaitable<int> {
        co_return co_await rt.offload([&] {
            EXPECT_NE(std::this_thread::get_id(), tid);
            return 41 + 1;
        });
    }());
    EXPECT_EQ(r, 42);
}
