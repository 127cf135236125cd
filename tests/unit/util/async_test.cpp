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

// ---- stopping work from its own strand, as the exit stops a call ----

namespace {

// A call on a strand of its own with a cancellation signal that is emitted only there, as the
// dispatcher runs the calls that the exit stops. Shared by the test and what it posts.
struct StoppableRun : std::enable_shared_from_this<StoppableRun> {
    explicit StoppableRun(Runtime& rt) : strand(asio::make_strand(rt.executor())) {}

    template <class T>
    void start(awaitable<T> op) {
        asio::co_spawn(
            strand, std::move(op),
            asio::bind_cancellation_slot(signal.slot(), [self = shared_from_this()](std::exception_ptr e, T) {
                self->ended_by_abort = e != nullptr && is_cancellation(e);
                self->ended.set_value();
            }));
    }
    void stop_after(std::chrono::microseconds delay) {
        std::this_thread::sleep_for(delay);
        asio::post(strand,
                   [self = shared_from_this()] { self->signal.emit(asio::cancellation_type::terminal); });
    }
    asio::strand<Executor> strand;
    asio::cancellation_signal signal;
    std::promise<void> ended;
    bool ended_by_abort = false;
};

awaitable<int> offload_then_wait(Runtime& rt) {
    const int r = co_await rt.offload([] {
        std::this_thread::sleep_for(15ms);
        return 7;
    });
    co_await sleep_for(30s);
    co_return r;
}

awaitable<int> probe(int i) {
    auto inner = with_timeout(sleep_for(std::chrono::microseconds(300 * (i % 7))), 1ms);
    auto r = co_await with_timeout(std::move(inner), 2ms);
    co_return r&&* r ? 1 : 0;
}

// Races inside races, and tasks of their own on the call's strand, as a latency batch has them.
awaitable<int> probe_batch(int i) {
    const auto ex = co_await asio::this_coro::executor;
    constexpr int kTasks = 4;
    auto signals = std::make_shared<std::vector<asio::cancellation_signal>>(kTasks);
    auto ends =
        std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code, int)>>(
            ex, kTasks);
    for (int k = 0; k < kTasks; ++k) {
        asio::co_spawn(
            ex, on_own_strand(probe(i + k)),
            asio::bind_cancellation_slot((*signals)[k].slot(), [ends, signals](std::exception_ptr, int v) {
                send_surely(*ends, boost::system::error_code{}, v);
            }));
    }
    int total = 0;
    int left = kTasks;
    std::exception_ptr stopped;
    try {
        for (; left > 0; --left) total += co_await ends->async_receive(use_awaitable);
    } catch (...) {
        stopped = std::current_exception();
    }
    if (!stopped) co_return total;
    for (auto& s : *signals) s.emit(asio::cancellation_type::terminal);
    co_await asio::this_coro::reset_cancellation_state();
    co_await asio::this_coro::throw_if_cancelled(false);
    for (; left > 0; --left) (void)co_await ends->async_receive(use_awaitable);
    std::rethrow_exception(stopped);
}

}  // namespace

TEST_F(AsyncTest, ACallStoppedWhileItsWorkIsOffloadedEndsAtItsNextWait) {
    // The stop comes before, during and after the blocking work; the call ends by the stop every
    // time, and nothing is thrown on a thread of the pool (which would end the process).
    for (const auto delay : {0us, 2000us, 10000us, 25000us}) {
        SCOPED_TRACE(delay.count());
        auto call = std::make_shared<StoppableRun>(rt);
        call->start(offload_then_wait(rt));
        call->stop_after(delay);
        ASSERT_EQ(call->ended.get_future().wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(call->ended_by_abort);
    }
}

TEST_F(AsyncTest, NestedRacesStoppedAtAnyMomentEndByAnswering) {
    // Stopped at every moment of its life, each call ends exactly once, without a crash.
    for (int i = 0; i < 400; ++i) {
        auto call = std::make_shared<StoppableRun>(rt);
        call->start(probe_batch(i));
        call->stop_after(std::chrono::microseconds(37 * (i % 97)));
        ASSERT_EQ(call->ended.get_future().wait_for(20s), std::future_status::ready) << i;
    }
}

TEST_F(AsyncTest, ARaceWhoseCallerIsOnNoStrandIsStillStoppedByItsCaller) {
    asio::cancellation_signal signal;
    std::promise<bool> ended;
    asio::co_spawn(rt.executor(), with_timeout(sleep_for(60s), 120s),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool) {
                       ended.set_value(e != nullptr && is_cancellation(e));
                   }));
    // The caller is waiting by now; nothing else touches its slot.
    std::this_thread::sleep_for(50ms);
    signal.emit(asio::cancellation_type::terminal);
    auto done = ended.get_future();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

TEST_F(AsyncTest, AMessageSentAfterACancelledReceiveStillArrives) {
    // A receive that loses a race leaves Boost's channel refusing `try_send` until the next
    // receive; the message must wait for that receive rather than be lost.
    asio::experimental::concurrent_channel<void(boost::system::error_code, int)> channel(rt.executor(), 4);
    auto lost_race = with_timeout(channel.async_receive(use_awaitable), 10ms);
    EXPECT_FALSE(run(std::move(lost_race)));
    send_surely(channel, boost::system::error_code{}, 7);
    EXPECT_EQ(run(with_timeout(channel.async_receive(use_awaitable), 20s)), 7);

    asio::experimental::concurrent_channel<void(boost::system::error_code)> wakes(rt.executor(), 1);
    EXPECT_FALSE(run(with_timeout(wakes.async_receive(use_awaitable), 10ms)));
    send_wake(wakes);
    send_wake(wakes);
    EXPECT_TRUE(run(with_timeout(wakes.async_receive(use_awaitable), 20s)));
    // One wake is as good as two: nothing more waits in the channel.
    EXPECT_FALSE(run(with_timeout(wakes.async_receive(use_awaitable), 10ms)));
}

TEST_F(AsyncTest, TheExitGateRefusesLateCallsStopsTheStoppableAndWaitsForEveryPass) {
    ExitGate gate;
    auto stopper = Stopper::create(rt.executor());
    auto stoppable = gate.enter(stopper);
    auto plain = gate.enter();
    ASSERT_TRUE(stoppable && plain);
    std::promise<bool> stopped;
    stopper->spawn(sleep_for(60s), [&](std::exception_ptr e) { stopped.set_value(is_cancellation(e)); });

    gate.close();
    EXPECT_TRUE(gate.closed());
    EXPECT_FALSE(gate.enter());
    ExitGate::Pass late = gate.hold();  // a refusal being written still counts
    gate.stop_all();
    auto ended = stopped.get_future();
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(ended.get());
    EXPECT_TRUE(stopper->stopped());

    EXPECT_FALSE(gate.wait_until(std::chrono::steady_clock::now() + 10ms));
    stoppable.reset();
    plain.reset();
    EXPECT_FALSE(gate.wait_until(std::chrono::steady_clock::now() + 10ms));
    late = ExitGate::Pass();
    EXPECT_TRUE(gate.wait_until(std::chrono::steady_clock::now() + 20s));

    // A stop that comes before its work has begun stops it at its first step.
    auto early = Stopper::create(rt.executor());
    early->stop();
    std::promise<bool> early_end;
    early->spawn(sleep_for(60s), [&](std::exception_ptr e) { early_end.set_value(is_cancellation(e)); });
    auto early_ended = early_end.get_future();
    ASSERT_EQ(early_ended.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(early_ended.get());
}

TEST_F(AsyncTest, AWaitOnAThreadOfItsOwnEndsWhenCancelledWithoutWaitingForTheCall) {
    // The call is let go only once its wait has lost the race: the race cannot wait for it.
    std::promise<void> let_go;
    std::shared_future<void> released = let_go.get_future().share();
    std::promise<void> finished;
    auto blocked = [released, &finished] {
        released.wait();
        finished.set_value();
        return 7;
    };
    auto race = std::async(std::launch::async,
                           [&] { return run(with_timeout(on_thread_of_its_own(blocked), 20ms)); });
    ASSERT_EQ(race.wait_for(20s), std::future_status::ready) << "the race waited for the call";
    EXPECT_FALSE(race.get().has_value());
    let_go.set_value();
    ASSERT_EQ(finished.get_future().wait_for(20s), std::future_status::ready);

    // Not cancelled, the wait answers the call's result.
    EXPECT_EQ(run(with_timeout(on_thread_of_its_own([] { return std::string("answer"); }), 20s)), "answer");
}

TEST_F(AsyncTest, ACallOnAThreadOfItsOwnOutlivesTheRunTimeOfItsWait) {
    std::promise<void> let_go;
    std::shared_future<void> released = let_go.get_future().share();
    std::promise<void> started;
    std::promise<void> finished;
    {
        Runtime own{2};
        asio::co_spawn(own.executor(), on_thread_of_its_own([released, &started, &finished] {
                           started.set_value();
                           released.wait();
                           finished.set_value();
                           return 1;
                       }),
                       asio::detached);
        ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
    }
    // The run time and the waiting coroutine are gone; the call ends alone and touches neither.
    let_go.set_value();
    ASSERT_EQ(finished.get_future().wait_for(20s), std::future_status::ready);
}
