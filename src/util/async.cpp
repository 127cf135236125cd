/*
 * Drives an Asio io_context from a pool of threads and supplies what the coroutines on it need to
 * exclude, wake and cancel each other. Waiting rests on channels of capacity one: a full one is a
 * held lock, and one per waiter carries its wake. Cancellation signals are emitted on a strand, so
 * a cancelling call may return before the work has ended. For an orderly exit, close the gate to
 * newcomers, then stop those inside, then wait until the last pass is released.
 */
#include "util/async.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/redirect_error.hpp>

namespace kavro {

Runtime::Runtime(unsigned threads) : guard_(asio::make_work_guard(io_)), blocking_(4) {
    // Sixteen cores give 8 threads; an unknown count, reported as 0, gives 2.
    if (threads == 0) threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    // A later call, such as the destructor's, does nothing. Call it from outside the pool: a
    // thread cannot join itself.
    std::call_once(stopped_, [this] {
        guard_.reset();
        // Dropping the guard alone would let run() go on until all pending work was done; this
        // makes it return without that.
        io_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        blocking_.stop();
        blocking_.join();
    });
}

// --- AsyncMutex -----------------------------------------------------------------------------

AsyncMutex::AsyncMutex(Executor ex) : slot_(std::move(ex), 1) {}

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    // A buffered send of capacity one is the lock: it completes only while the slot is empty.
    co_await slot_.async_send(boost::system::error_code{}, use_awaitable);
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (slot_.try_send(boost::system::error_code{})) return Guard(this);
    return std::nullopt;
}

void AsyncMutex::unlock() {
    // Emptying the slot lets the next pending send complete, which hands the lock on.
    slot_.try_receive([](boost::system::error_code) {});
}

void AsyncMutex::Guard::release() {
    // The pointer is cleared first, so a second release cannot unlock what someone else has locked
    // since.
    if (m_) std::exchange(m_, nullptr)->unlock();
}

// --- WakeSignal -----------------------------------------------------------------------------

struct WakeSignal::Waiter::Entry {
    explicit Entry(const Executor& ex) : channel(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    std::atomic<bool> fired{false};
};

// The waiter counts from here on, not from wait(): take it before testing a condition, and a
// notify() in between is not lost.
WakeSignal::Waiter WakeSignal::waiter() {
    auto e = std::make_shared<Waiter::Entry>(ex_);
    std::lock_guard lock(mutex_);
    entries_.push_back(e);
    return Waiter(this, std::move(e));
}

void WakeSignal::notify() {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
        // The flag is set before the wake goes out, so a resumed waiter already sees fired() as
        // true.
        if (!e->fired.exchange(true)) send_wake(e->channel);
    }
    // A wake is for those registered now; whoever wants the next one needs a new waiter.
    entries_.clear();
}

std::size_t WakeSignal::waiter_count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void WakeSignal::remove(const std::shared_ptr<Waiter::Entry>& e) {
    std::lock_guard lock(mutex_);
    entries_.remove(e);
}

WakeSignal::Waiter::~Waiter() {
    if (owner_ && entry_) owner_->remove(entry_);
}

bool WakeSignal::Waiter::fired() const {
    return entry_->fired.load();
}

awaitable<void> WakeSignal::Waiter::wait() {
    boost::system::error_code ec;
    // Keep the entry alive while the receive is pending, even if the waiter object moves.
    auto entry = entry_;
    co_await entry->channel.async_receive(asio::redirect_error(use_awaitable, ec));
    // A wait that failed must not pass for a wake.
    if (ec) throw boost::system::system_error(ec);
}

// --- BackgroundTask -------------------------------------------------------------------------

struct BackgroundTask::Shared {
    explicit Shared(const Executor& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<Executor> strand;
    // Emitted and bound only on the strand.
    asio::cancellation_signal signal;
    std::atomic<bool> running{false};
};

BackgroundTask::BackgroundTask(Executor ex) : shared_(std::make_shared<Shared>(ex)) {}

bool BackgroundTask::start(awaitable<void> task) {
    // The exchange lets one of several simultaneous callers win; the others' tasks are dropped
    // without running.
    if (shared_->running.exchange(true)) return false;
    auto shared = shared_;
    asio::dispatch(shared->strand, [shared, task = std::move(task)]() mutable {
        // The handler discards the task's exception, so a task has to report its own failures.
        // Holding the shared state lets it outlive the BackgroundTask.
        asio::co_spawn(shared->strand, std::move(task),
                       asio::bind_cancellation_slot(
                           shared->signal.slot(), [shared](std::exception_ptr) { shared->running = false; }));
    });
    return true;
}

bool BackgroundTask::running() const {
    return shared_->running.load();
}

// Only a request: running() stays true until the task has ended. With no task bound it has no
// effect and is not remembered for the next.
void BackgroundTask::cancel() {
    auto shared = shared_;
    asio::dispatch(shared->strand, [shared] { shared->signal.emit(asio::cancellation_type::terminal); });
}

// --- strands --------------------------------------------------------------------------------

namespace detail {

bool running_on_strand(const Executor& ex) {
    // target() matches the exact type only, so each kind of strand is asked for separately.
    if (const auto* s = ex.target<asio::strand<Executor>>()) return s->running_in_this_thread();
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
        return s->running_in_this_thread();
    return false;
}

}  // namespace detail

void Stopper::stop(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    asio::dispatch(strand_, [self = shared_from_this(), type] {
        if (self->ended_) return;
        self->stopped_ = true;
        if (!self->started_) {
            // A stop that comes before the start is kept; several add up, so total and then
            // terminal leave both bits set.
            self->pending_ = self->pending_ | type;
            return;
        }
        self->signal_.emit(type);
    });
}

// --- ExitGate -------------------------------------------------------------------------------

struct ExitGate::Pass::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable none_left;
    std::size_t held = 0;
    bool closed = false;
    // A multiset, since several passes may share one stopper.
    std::multiset<std::shared_ptr<Stopper>> stoppers;
};

ExitGate::ExitGate() : shared_(std::make_shared<Pass::Shared>()) {}

ExitGate::Pass& ExitGate::Pass::operator=(Pass&& other) noexcept {
    if (this != &other) {
        // The pass held so far is given back first, or its count would never fall and wait_until()
        // would run to its deadline.
        release();
        shared_ = std::move(other.shared_);
        stopper_ = std::move(other.stopper_);
    }
    return *this;
}

void ExitGate::Pass::release() {
    if (!shared_) return;
    // Let go of the record only after its lock: this may be its last owner.
    const std::shared_ptr<Shared> shared = std::move(shared_);
    std::lock_guard lock(shared->mutex);
    // Erasing by iterator removes one entry; erasing by value would also take those of other
    // passes.
    if (stopper_) shared->stoppers.erase(shared->stoppers.find(stopper_));
    stopper_.reset();
    if (--shared->held == 0) shared->none_left.notify_all();
}

std::optional<ExitGate::Pass> ExitGate::enter(std::shared_ptr<Stopper> stopper) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return std::nullopt;
    ++shared_->held;
    if (stopper) shared_->stoppers.insert(stopper);
    return Pass(shared_, std::move(stopper));
}

// Succeeds even after close() and has no stopper, so stop_all() does not reach it, but
// wait_until() still waits for it.
ExitGate::Pass ExitGate::hold() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->held;
    return Pass(shared_, nullptr);
}

bool ExitGate::closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
}

void ExitGate::close() {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
}

void ExitGate::stop_all() {
    std::vector<std::shared_ptr<Stopper>> stoppers;
    {
        std::lock_guard lock(shared_->mutex);
        stoppers.assign(shared_->stoppers.begin(), shared_->stoppers.end());
    }
    // Called without the lock, because a stop may run inline and end work whose pass then takes
    // the same mutex. Passes entered after the copy are missed, hence close() first.
    for (const auto& stopper : stoppers) stopper->stop();
}

// False means the deadline came with passes still held.
bool ExitGate::wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->none_left.wait_until(lock, deadline, [this] { return shared_->held == 0; });
}

// The pointer must not be null. Of several exceptions gathered together, the first decides.
bool is_cancellation(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const boost::system::system_error& error) {
        return error.code() == asio::error::operation_aborted;
    } catch (const asio::multiple_exceptions& several) {
        return is_cancellation(several.first_exception());
    } catch (...) {
        return false;
    }
}

// --- pauses ---------------------------------------------------------------------------------

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    // The timer uses the caller's own executor; a cancelled wait throws operation_aborted, which
    // is_cancellation() recognises.
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_awaitable);
}

awaitable<bool> sleep_unless_signalled(std::chrono::steady_clock::duration d, WakeSignal::Waiter& waiter) {
    return unless_signalled(sleep_for(d), waiter);
}

}  // namespace kavro
