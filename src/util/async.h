// The asynchronous run time: one multi-threaded io_context running C++20 coroutines, an async
// mutex, a signal that wakes only the waiters present when it fires, and helpers that race an
// operation against cancellation or a time-out.
//
// Asio is heavy to compile; include this header only where coroutines are used.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace kavro {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Executor = asio::any_io_executor;

// Owns the io_context and its threads. The threads live until `stop` (or destruction), so child
// processes started from them keep their parent-death signal for the life of the program.
class Runtime {
public:
    explicit Runtime(unsigned threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return io_; }
    Executor executor() { return io_.get_executor(); }

    // Ends the work guard, stops the context and joins every thread. Idempotent.
    void stop();

    // Runs `fn` on the blocking pool (helper programs, file work) and resumes with its result.
    template <class F>
    awaitable<std::invoke_result_t<F>> offload(F fn);

private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
    asio::thread_pool blocking_;
    std::once_flag stopped_;
};

template <class F>
awaitable<std::invoke_result_t<F>> Runtime::offload(F fn) {
    using R = std::invoke_result_t<F>;
    // The completion resumes this coroutine on its own executor.
    if constexpr (std::is_void_v<R>) {
        co_await asio::co_spawn(blocking_.get_executor(), [&fn]() -> awaitable<void> {
            fn();
            co_return;
        }, use_awaitable);
    } else {
        co_return co_await asio::co_spawn(blocking_.get_executor(), [&fn]() -> awaitable<R> {
            co_return fn();
        }, use_awaitable);
    }
}

// A mutex for coroutines: waiting for it suspends the task instead of blocking a thread.
// Waiting can be cancelled (for example by losing a race).
class AsyncMutex {
public:
    explicit AsyncMutex(Executor ex);

    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release();
        bool owns_lock() const { return m_ != nullptr; }

    private:
        AsyncMutex* m_ = nullptr;
    };

    awaitable<Guard> lock();
    std::optional<Guard> try_lock();

private:
    void unlock();
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// Wakes the tasks that wait on it at the moment `notify` is called, and no others. A task that
// must not miss a wake creates its waiter first, then checks its condition, then waits: a notify
// between the two is kept by the waiter.
class WakeSignal {
public:
    explicit WakeSignal(Executor ex) : ex_(std::move(ex)) {}

    class Waiter {
    public:
        Waiter(Waiter&&) noexcept = default;
        Waiter& operator=(Waiter&&) noexcept = default;
        ~Waiter();
        // Completes when the signal has fired since this waiter was made.
        awaitable<void> wait();
        bool fired() const;

    private:
        friend class WakeSignal;
        struct Entry;
        Waiter(WakeSignal* owner, std::shared_ptr<Entry> entry) : owner_(owner), entry_(std::move(entry)) {}
        WakeSignal* owner_;
        std::shared_ptr<Entry> entry_;
    };

    Waiter waiter();
    void notify();
    std::size_t waiter_count() const;

private:
    void remove(const std::shared_ptr<Waiter::Entry>& e);

    Executor ex_;
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Waiter::Entry>> entries_;
};

// One task that runs beside the tasks that start it and belongs to this owner: a new one starts
// only when none runs, and `cancel` cuts the running one short at its current wait (the run time's
// end drops it). What the task refers to must outlive the run time it runs on, or be owned by it.
class BackgroundTask {
public:
    explicit BackgroundTask(Executor ex);
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    // Starts `task`, unless one runs: false then, and `task` is dropped without having started.
    bool start(awaitable<void> task);
    // Whether a task has been started and has not ended yet.
    bool running() const;
    void cancel();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

struct TimedOut {};
struct Cancelled {};

// Runs `race` on a strand of its own. The sides of a race (`a || b`) complete on whichever thread
// of the pool runs them, and the winner cancels the loser as it completes; on one strand that
// cancellation never meets the loser's own completion on another thread, which frees what the
// cancellation reaches.
template <class T>
awaitable<T> on_own_strand(awaitable<T> race) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, std::move(race), use_awaitable);
}

namespace detail {

template <class T>
awaitable<std::optional<T>> race_timer(awaitable<T> op, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

inline awaitable<bool> race_timer(awaitable<void> op, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(use_awaitable));
    co_return r.index() == 0;
}

template <class T>
awaitable<std::optional<T>> race_signal(awaitable<T> op, WakeSignal::Waiter& waiter) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (waiter.wait() || std::move(op));
    if (r.index() == 1) co_return std::move(std::get<1>(r));
    co_return std::nullopt;
}

inline awaitable<bool> race_signal(awaitable<void> op, WakeSignal::Waiter& waiter) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (waiter.wait() || std::move(op));
    co_return r.index() == 1;
}

}  // namespace detail

// Runs `op` against a timer. The result has no value when the time ran out first; `op` is then
// cancelled (its pending operation ends with operation_aborted).
template <class T>
awaitable<std::optional<T>> with_timeout(awaitable<T> op, std::chrono::steady_clock::duration limit) {
    co_return co_await on_own_strand(detail::race_timer(std::move(op), limit));
}

inline awaitable<bool> with_timeout(awaitable<void> op, std::chrono::steady_clock::duration limit) {
    co_return co_await on_own_strand(detail::race_timer(std::move(op), limit));
}

// Races `op` against `waiter`, the cancel side first: if the signal has already fired, the
// operation does not win. No value means the signal won and `op` was cancelled.
template <class T>
awaitable<std::optional<T>> unless_signalled(awaitable<T> op, WakeSignal::Waiter& waiter) {
    if (waiter.fired()) co_return std::nullopt;
    co_return co_await on_own_strand(detail::race_signal(std::move(op), waiter));
}

inline awaitable<bool> unless_signalled(awaitable<void> op, WakeSignal::Waiter& waiter) {
    if (waiter.fired()) co_return false;
    co_return co_await on_own_strand(detail::race_signal(std::move(op), waiter));
}

// A pause that a signal can cut short. True when the whole pause elapsed.
awaitable<bool> sleep_unless_signalled(std::chrono::steady_clock::duration d, WakeSignal::Waiter& waiter);
awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs a coroutine to completion from plain code (tests, the command harness, start-up).
template <class T>
T run_sync(Executor ex, awaitable<T> op) {
    std::promise<T> done;
    auto fut = done.get_future();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(ex, std::move(op), [&done](std::exception_ptr e) {
            if (e)
                done.set_exception(e);
            else
                done.set_value();
        });
    } else {
        asio::co_spawn(ex, std::move(op), [&done](std::exception_ptr e, T v) {
            if (e)
                done.set_exception(e);
            else
                done.set_value(std::move(v));
        });
    }
    return fut.get();
}

}  // namespace kavro
