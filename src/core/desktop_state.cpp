/*
 * Orders the changes of the connection by numbers drawn from one atomic counter, so that a newer
 * change makes the older ones stale. Drawing a number and recording its change happen together
 * under `attempt_mutex_`; signals are sent after the mutex is released. A change later reports its
 * end under its number, which counts only while no newer change is recorded. The exit first closes
 * the drawing of connect numbers, then that of routing reloads.
 */
#include "core/desktop_state.h"

#include <limits>

namespace kavro {

std::shared_ptr<DesktopState> DesktopState::create(Executor ex) {
    return std::make_shared<DesktopState>(std::move(ex));
}

namespace {

// Never the number of the attempt under way: the counter would need all of its values to reach it.
constexpr std::uint64_t kSupersededFromTheStart = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// The bar is added without a chain too: "a" alone gives "a|", and "a" with chain "b" gives "a|b".
// Keys are compared as whole strings, so both sides must be built here.
std::string connection_key(const std::string& node_id, const std::optional<std::string>& chain_node_id) {
    std::string key = node_id;
    key += '|';
    if (chain_node_id) key += *chain_node_id;
    return key;
}

std::string ActiveConnection::key() const {
    return connection_key(node_id, chain_node_id);
}

DesktopState::DesktopState(const Executor& ex)
    : cancel_signal(ex),
      routing_cut_signal(ex),
      quit_signal(ex),
      change_ended_signal(ex),
      connect_lock(ex),
      rule_set_refresh(ex) {}

std::uint64_t DesktopState::take_number_locked(ConnectAttemptKind kind, std::optional<std::string> key) {
    // After the exit's first step connects are turned away, but a routing reload still gets a real
    // number until `routing_cut_` is set. The early return leaves the counter and the recorded
    // change untouched.
    if (connecting_closed_ && (kind == ConnectAttemptKind::connect || routing_cut_.load()))
        return kSupersededFromTheStart;
    live_kind_ = kind;
    // `fetch_add` answers the old value, so a counter at 4 gives number 5, and the attempt holding
    // 4 is superseded from here on.
    const std::uint64_t number = connect_attempt.fetch_add(1) + 1;
    change_number_ = number;
    // Replacing the whole record also drops the failure and the agent mark of the change before.
    change_ = ConnectionChange{ConnectionChange::Kind::connect, std::nullopt, false};
    change_key_ = std::move(key);
    return number;
}

std::uint64_t DesktopState::take_connect_number(ConnectAttemptKind kind, std::optional<std::string> key) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(attempt_mutex_);
        number = take_number_locked(kind, std::move(key));
    }
    // Only the attempts before this one wait yet.
    if (number != kSupersededFromTheStart) cancel_signal.notify();
    return number;
}

std::optional<std::uint64_t> DesktopState::take_connect_number_unless(
    std::optional<std::string> key,
    const std::function<bool(const std::optional<std::string>& current)>& refused) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(attempt_mutex_);
        std::optional<std::string> current;
        // A connect whose key is unknown falls to the second branch and is judged by the recorded
        // key; during a disconnect `current` stays empty, even if a key is still recorded.
        if (change_.under_way == ConnectionChange::Kind::connect && change_key_)
            current = change_key_;
        else if (change_.under_way != ConnectionChange::Kind::disconnect)
            current = clone_guarded_text(active_connection_key);
        // Runs with `attempt_mutex_` held, which is not recursive: `refused` must not call back
        // into methods that lock it. None means refused; a closed exit instead answers a number
        // that is already superseded.
        if (refused(current)) return std::nullopt;
        number = take_number_locked(ConnectAttemptKind::connect, std::move(key));
    }
    if (number != kSupersededFromTheStart) cancel_signal.notify();
    return number;
}

std::optional<std::uint64_t> DesktopState::take_connect_number_unless_connecting(
    const std::function<std::optional<std::string>()>& last_key) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(attempt_mutex_);
        if (change_.under_way == ConnectionChange::Kind::connect) return std::nullopt;
        std::optional<std::string> key;
        // During a disconnect the recorded key is about to go, so it is passed over for
        // `last_key()`, which also runs under the mutex.
        if (!change_.under_way) key = clone_guarded_text(active_connection_key);
        if (!key) key = last_key();
        number = take_number_locked(ConnectAttemptKind::connect, std::move(key));
    }
    if (number != kSupersededFromTheStart) cancel_signal.notify();
    return number;
}

std::optional<std::uint64_t> DesktopState::take_connect_number_while_down(std::optional<std::string> key) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(attempt_mutex_);
        // A failure stays recorded until another change begins, so after a failed connect this
        // answers none until then.
        if (change_.under_way || change_.failure || change_.agent_disconnect) return std::nullopt;
        number = take_number_locked(ConnectAttemptKind::connect, std::move(key));
    }
    if (number != kSupersededFromTheStart) cancel_signal.notify();
    return number;
}

bool DesktopState::connecting() const {
    std::lock_guard lock(attempt_mutex_);
    return change_.under_way == ConnectionChange::Kind::connect;
}

std::optional<ActiveConnection> DesktopState::running_connection() {
    const std::optional<std::string> key = clone_guarded_text(active_connection_key);
    if (!key) return std::nullopt;
    // Key and record have separate guards and are copied one after the other, so they may stem
    // from different moments; the comparison rejects such a mixed pair.
    auto made = active_connection.copy();
    if (!made || !*made || (*made)->key() != *key) return std::nullopt;
    return std::move(*made);
}

bool DesktopState::engine_running() {
    auto child = engine_child.lock();
    return !child.poisoned() && child->has_value() && !(*child)->try_wait();
}

std::optional<std::uint64_t> DesktopState::take_routing_reload_number(std::optional<std::string> key) {
    std::lock_guard lock(attempt_mutex_);
    if (change_.under_way) return std::nullopt;
    // Nothing waits that this number could wake: no change is under way.
    return take_number_locked(ConnectAttemptKind::routing_reload, std::move(key));
}

std::optional<std::uint64_t> DesktopState::take_number_to_bring_back(std::uint64_t failed,
                                                                     std::optional<std::string> key) {
    std::lock_guard lock(attempt_mutex_);
    // If reload 7 failed and the counter is still 7, number 8 is drawn; if a disconnect took 8
    // meanwhile, the answer is none. `quitting_` is set before the exit takes this mutex, so it is
    // tested separately.
    if (change_.under_way || connect_attempt.load() != failed || quitting_.load()) return std::nullopt;
    // Of a connect's kind: it undoes no routing change when the exit supersedes it.
    return take_number_locked(ConnectAttemptKind::connect, std::move(key));
}

std::uint64_t DesktopState::supersede_locked(bool by_agent) {
    const std::uint64_t number = connect_attempt.fetch_add(1) + 1;
    // Keeps the exit's first step from sparing this change as if it were a routing reload.
    live_kind_ = ConnectAttemptKind::connect;
    change_number_ = number;
    // Must be read before the next line overwrites `change_`; `end_connection_change` needs it for
    // a disconnect that found nothing.
    agent_disconnect_before_ = change_.agent_disconnect;
    change_ = ConnectionChange{ConnectionChange::Kind::disconnect, std::nullopt, by_agent};
    change_key_.reset();
    return number;
}

std::uint64_t DesktopState::supersede_connect_attempts(bool by_agent) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(attempt_mutex_);
        number = supersede_locked(by_agent);
    }
    cancel_signal.notify();
    return number;
}

std::optional<std::uint64_t> DesktopState::supersede_connect_attempts_while_running(
    const std::string& key, std::optional<bool> smart_split) {
    std::uint64_t number = 0;
    {
        // The check and the number are one step: no connect comes between them.
        std::lock_guard lock(attempt_mutex_);
        if (change_.under_way) return std::nullopt;
        const std::optional<ActiveConnection> running = running_connection();
        // An empty `smart_split` matches either setting.
        if (!running || running->key() != key || (smart_split && running->smart_split != *smart_split))
            return std::nullopt;
        number = supersede_locked(false);
    }
    cancel_signal.notify();
    return number;
}

void DesktopState::end_connection_change(std::uint64_t number, std::optional<std::string> failure,
                                         bool found_nothing) {
    {
        std::lock_guard lock(attempt_mutex_);
        // A replaced change, or one ended twice, stops here and wakes nobody.
        if (number != change_number_ || !change_.under_way) return;
        const bool disconnect = change_.under_way == ConnectionChange::Kind::disconnect;
        // After an agent's disconnect, a user's disconnect that finds nothing keeps the mark; a
        // failure clears it. This is worked out before `failure` is moved from below.
        const bool agent_disconnect =
            (change_.agent_disconnect || (disconnect && found_nothing && agent_disconnect_before_)) &&
            !failure;
        change_ = ConnectionChange{std::nullopt, std::move(failure), agent_disconnect};
        change_key_.reset();
    }
    change_ended_signal.notify();
}

ConnectionChange DesktopState::connection_change() const {
    std::lock_guard lock(attempt_mutex_);
    return change_;
}

void DesktopState::close_connecting_for_exit() {
    quitting_ = true;
    quit_signal.notify();
    {
        std::lock_guard lock(attempt_mutex_);
        connecting_closed_ = true;
        // A reload keeps its number valid and is not woken, so it can finish.
        if (live_kind_ == ConnectAttemptKind::routing_reload) return;
        // `change_number_` stays behind on purpose of the match in `end_connection_change`: the
        // superseded attempt can still close its own record.
        connect_attempt.fetch_add(1);
    }
    cancel_signal.notify();
}

void DesktopState::cut_routing_changes_for_exit() {
    quitting_ = true;
    quit_signal.notify();
    {
        std::lock_guard lock(attempt_mutex_);
        connecting_closed_ = true;
        routing_cut_ = true;
        connect_attempt.fetch_add(1);
        // With the reload superseded, a later `close_connecting_for_exit` no longer returns early
        // for it.
        live_kind_ = ConnectAttemptKind::connect;
    }
    // Sent after the flags and the counter are set, so whoever wakes already sees the cut.
    routing_cut_signal.notify();
    cancel_signal.notify();
}

bool DesktopState::routing_changes_cut() const {
    return routing_cut_.load();
}

bool DesktopState::quitting() const {
    return quitting_.load();
}

// An empty field and a poisoned lock give the same answer, so callers cannot tell them apart.
std::optional<std::string> clone_guarded_text(Guarded<std::optional<std::string>>& field) {
    auto copy = field.copy();
    if (!copy) return std::nullopt;
    return *copy;
}

}  // namespace kavro
