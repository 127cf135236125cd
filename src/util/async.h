// The asynchronous run time: one multi-threaded io_context running C++20 coroutines, an async
// mutex, a signal that wakes only the waiters present when it fires, and helpers that race an
// operation against cancellation or a time-out.
//
// Asio is heavy to compile; include this header only where coroutines are used.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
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
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
    // Blocking work cannot be cut short, so the caller's cancellation is not handed to the pool:
    // there it would only make the pool's coroutine throw as it hands the result back, on a thread
    // of the pool, where nothing catches it. A cancelled caller notices at its next wait instead.
    // The completion resumes this coroutine on its own executor.
    if constexpr (std::is_void_v<R>) {
        co_await asio::co_spawn(
            blocking_.get_executor(),
            [&fn]() -> awaitable<void> {
                fn();
                co_return;
            },
            asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
    } else {
        co_return co_await asio::co_spawn(
            blocking_.get_executor(), [&fn]() -> awaitable<R> { co_return fn(); },
            asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
    }
}

namespace detail {

template <class R>
struct ThreadOutcome {
    std::mutex mutex;
    std::optional<R> result;
    // Where the thread says it is done; null until a wait is there, and again once it has gone.
    asio::experimental::concurrent_channel<void(boost::system::error_code)>* done = nullptr;
};

template <class R>
awaitable<R> wait_for_thread(std::shared_ptr<ThreadOutcome<R>> outcome) {
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done(
        co_await asio::this_coro::executor, 1);
    // Ends before `done` does, however the wait ends: answered, cancelled, or destroyed with the
    // run time.
    struct Abandon {
        ThreadOutcome<R>& outcome;
        ~Abandon() {
            std::lock_guard lock(outcome.mutex);
            outcome.done = nullptr;
        }
    } abandon{*outcome};
    bool waits = false;
    {
        std::lock_guard lock(outcome->mutex);
        if (!outcome->result) {
            outcome->done = &done;
            waits = true;
        }
    }
    if (waits) co_await done.async_receive(use_awaitable);
    std::lock_guard lock(outcome->mutex);
    co_return std::move(*outcome->result);
}

}  // namespace detail

// Starts `fn` on a thread of its own at once; the awaitable resumes with its result. Unlike
// `offload`, a cancelled wait ends at once: for a call that nothing interrupts and that can take
// long (a name lookup waits out every server of resolv.conf when none answers), which a quit or a
// time limit must not wait for. A call whose waiter has gone finishes alone, its result dropped:
// its thread touches the wait's channel only while the wait is there, and nothing of the run time
// after. `fn` must not throw; throws std::system_error when no thread can be started.
template <class F>
awaitable<std::invoke_result_t<F>> on_thread_of_its_own(F fn) {
    using R = std::invoke_result_t<F>;
    auto outcome = std::make_shared<detail::ThreadOutcome<R>>();
    std::thread([outcome, fn = std::move(fn)]() mutable {
        R result = fn();
        std::lock_guard lock(outcome->mutex);
        outcome->result.emplace(std::move(result));
        if (outcome->done != nullptr) (void)outcome->done->try_send(boost::system::error_code{});
    }).detach();
    return detail::wait_for_thread(std::move(outcome));
}

// Boost 1.81's channels: once a receive that waits on an empty channel is cancelled (the losing
// side of a race), the channel refuses `try_send` although its buffer has room, until a receive
// waits again. These sends arrive all the same: a message the buffer refuses waits as a send of
// its own for the next receive.
template <class Channel, class... Args>
void send_surely(Channel& channel, Args... args) {
    if (channel.try_send(args...)) return;
    channel.async_send(std::move(args)..., asio::detached);
}

// A wake-up through a channel of `void(error_code)`: one already waiting there is as good as two.
template <class Channel>
void send_wake(Channel& channel) {
    if (channel.try_send(boost::system::error_code{}) || channel.ready()) return;
    channel.async_send(boost::system::error_code{}, asio::detached);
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

namespace detail {

// Whether the calling thread runs `ex`, a strand, right now.
bool running_on_strand(const Executor& ex);

}  // namespace detail

// A stop for work that runs on a strand of its own. The stop's cancellation is emitted on that
// strand and only there: never before the work has begun (the spawned coroutine would throw on
// its way in, on a thread of the run time, where nothing catches it), and never after it has
// ended (what it would reach is gone). (Asio's own hand-over of a cancellation to another
// executor keeps a plain pointer to its signal in a posted job, which may run after the signal is
// gone.) Shared by the work and whoever may stop it; each stopper runs one piece of work.
class Stopper : public std::enable_shared_from_this<Stopper> {
  public:
    explicit Stopper(asio::strand<Executor> strand) : strand_(std::move(strand)) {}
    static std::shared_ptr<Stopper> create(const Executor& ex) {
        return std::make_shared<Stopper>(asio::make_strand(ex));
    }

    // Cancels the work: at once while it runs, at its first step when it has not begun yet,
    // not at all once it has ended. Any thread.
    void stop(asio::cancellation_type type = asio::cancellation_type::terminal);

    // Runs `op` on the strand and resumes the caller with its result or its exception.
    template <class T>
    awaitable<T> run(awaitable<T> op) {
        const KeepUntilDone keep{shared_from_this()};
        if constexpr (std::is_void_v<T>) {
            co_await asio::co_spawn(strand_, guarded(keep.stopper, std::move(op)),
                                    asio::bind_cancellation_slot(signal_.slot(), use_awaitable));
        } else {
            co_return co_await asio::co_spawn(strand_, guarded(keep.stopper, std::move(op)),
                                              asio::bind_cancellation_slot(signal_.slot(), use_awaitable));
        }
    }

    // Starts `op` on the strand; `done` (a completion handler of a spawned coroutine) is called
    // there when it ends.
    template <class T, class Done>
    void spawn(awaitable<T> op, Done done) {
        auto self = shared_from_this();
        asio::co_spawn(
            strand_, guarded(self, std::move(op)),
            asio::bind_cancellation_slot(
                signal_.slot(), [keep = KeepUntilDone{self}, done = std::move(done)](auto&&... end) mutable {
                    done(std::forward<decltype(end)>(end)...);
                }));
    }

    // Whether a stop came before the work ended: inside the work, or once it has ended.
    bool stopped() const { return stopped_.load(); }

  private:
    // The spawned coroutine keeps its cancellation state in the stop's signal, up to its very last
    // step on the strand, after it has handed over its end: the stop is let go of only by a job
    // that the strand runs after that step.
    struct KeepUntilDone {
        std::shared_ptr<Stopper> stopper;
        KeepUntilDone(std::shared_ptr<Stopper> s)
            : stopper(std::move(s)) {}  // NOLINT(google-explicit-constructor)
        KeepUntilDone(KeepUntilDone&&) noexcept = default;
        KeepUntilDone(const KeepUntilDone&) = delete;
        ~KeepUntilDone() {
            if (!stopper) return;
            auto& strand = stopper->strand_;
            asio::post(strand, [last = std::move(stopper)] {});
        }
    };

    template <class T>
    static awaitable<T> guarded(std::shared_ptr<Stopper> self, awaitable<T> op) {
        struct Ended {
            Stopper& stopper;
            ~Ended() { stopper.ended_ = true; }
        } ended{*self};
        self->started_ = true;
        if (self->pending_ != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
        } else {
            co_return co_await std::move(op);
        }
    }

    asio::strand<Executor> strand_;
    // The rest only on the strand.
    asio::cancellation_signal signal_;
    asio::cancellation_type pending_ = asio::cancellation_type::none;
    bool started_ = false;
    bool ended_ = false;
    std::atomic<bool> stopped_{false};
};

// The calls under way that the program's exit must see answered. The exit closes the gate, so
// that no call begins any more, stops the calls that entered with a stopper, and waits for every
// call that holds a pass. Shared with the passes, which may outlive the gate's owner.
class ExitGate {
  public:
    ExitGate();
    ExitGate(const ExitGate&) = delete;
    ExitGate& operator=(const ExitGate&) = delete;

    // Counts its call while it lives: from the call's start until its answer has gone. A default
    // one counts nothing.
    class Pass {
      public:
        Pass() = default;
        Pass(Pass&& other) noexcept = default;
        Pass& operator=(Pass&& other) noexcept;
        ~Pass() { release(); }

      private:
        friend class ExitGate;
        struct Shared;
        Pass(std::shared_ptr<Shared> shared, std::shared_ptr<Stopper> stopper)
            : shared_(std::move(shared)), stopper_(std::move(stopper)) {}
        void release();
        std::shared_ptr<Shared> shared_;
        std::shared_ptr<Stopper> stopper_;
    };

    // A pass for a call that begins now, none once the gate is closed. The exit stops the call
    // through `stopper`, if there is one.
    std::optional<Pass> enter(std::shared_ptr<Stopper> stopper = nullptr);
    // A pass even when the gate is closed, for a call that began anyway and is answered at once.
    Pass hold();

    bool closed() const;
    // From now on `enter` gives no pass. Any thread.
    void close();
    // Stops every call under way that entered with a stopper. Any thread; waits for nothing.
    void stop_all();
    // Waits until no pass is held, or until `deadline`. True when none is.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;

  private:
    std::shared_ptr<Pass::Shared> shared_;
};

// Runs `op` on `strand` and resumes the caller with its result or its exception. The caller's
// cancellation reaches `op` on the strand.
template <class T>
awaitable<T> run_on_strand(asio::strand<Executor> strand, awaitable<T> op) {
    static_assert(!std::is_void_v<T>);
    auto state = co_await asio::this_coro::cancellation_state;
    auto slot = state.slot();
    if (!slot.is_connected()) co_return co_await asio::co_spawn(strand, std::move(op), use_awaitable);
    auto stopper = std::make_shared<Stopper>(std::move(strand));
    slot.assign([stopper](asio::cancellation_type type) { stopper->stop(type); });
    struct Unhook {
        asio::cancellation_slot slot;
        ~Unhook() { slot.clear(); }
    } unhook{slot};
    co_return co_await stopper->run(std::move(op));
}

// Runs `race` on a strand: the caller's own when it runs on one, else a new one. The sides of a
// race (`a || b`) complete on whichever thread of the pool runs them, and the winner cancels the
// loser as it completes; on one strand that cancellation never meets the loser's own completion on
// another thread, which frees what the cancellation reaches. On the caller's strand, a
// cancellation emitted there reaches the sides at once, on the same thread.
template <class T>
awaitable<T> on_own_strand(awaitable<T> race) {
    const auto ex = co_await asio::this_coro::executor;
    if (detail::running_on_strand(ex)) co_return co_await std::move(race);
    co_return co_await run_on_strand(asio::make_strand(ex), std::move(race));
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

// Whether `e` is the end of a cancelled wait: operation_aborted, also as the first of the
// exceptions of a race whose sides all ended so.
bool is_cancellation(std::exception_ptr e);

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
