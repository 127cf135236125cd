#include "core/desktop_state.h"

#include <limits>

namespace kavro {

DesktopState::DesktopState(const Executor& ex)
    : cancel_signal(ex), routing_cut_signal(ex), connect_lock(ex), rule_set_refresh(ex) {}

std::shared_ptr<DesktopState> DesktopState::create(Executor ex) {
    return std::make_shared<DesktopState>(std::move(ex));
}

namespace {

// Never the number of the attempt under way: the counter would need all of its values to reach it.
constexpr std::uint64_t kSupersededFromTheStart = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::uint64_t DesktopState::take_connect_number(ConnectAttemptKind kind) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(attempt_mutex_);
        if (connecting_closed_ && (kind == ConnectAttemptKind::connect || routing_cut_.load()))
            return kSupersededFromTheStart;
        live_kind_ = kind;
        number = connect_attempt.fetch_add(1) + 1;
        change_number_ = number;
        change_ = ConnectionChange{ConnectionChange::Kind::connect, std::nullopt};
    }
    // Only the attempts before this one wait yet.
    cancel_signal.notify();
    return number;
}

std::uint64_t DesktopState::supersede_connect_attempts() {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(attempt_mutex_);
        number = connect_attempt.fetch_add(1) + 1;
        live_kind_ = ConnectAttemptKind::connect;
        change_number_ = number;
        change_ = ConnectionChange{ConnectionChange::Kind::disconnect, std::nullopt};
    }
    cancel_signal.notify();
    return number;
}

void DesktopState::end_connection_change(std::uint64_t number, std::optional<std::string> failure) {
    std::lock_guard lock(attempt_mutex_);
    if (number != change_number_ || !change_.under_way) return;
    change_ = ConnectionChange{std::nullopt, std::move(failure)};
}

ConnectionChange DesktopState::connection_change() const {
    std::lock_guard lock(attempt_mutex_);
    return change_;
}

void DesktopState::close_connecting_for_exit() {
    {
        std::lock_guard lock(attempt_mutex_);
        connecting_closed_ = true;
        if (live_kind_ == ConnectAttemptKind::routing_reload) return;
        connect_attempt.fetch_add(1);
    }
    cancel_signal.notify();
}

void DesktopState::cut_routing_changes_for_exit() {
    {
        std::lock_guard lock(attempt_mutex_);
        connecting_closed_ = true;
        routing_cut_ = true;
        connect_attempt.fetch_add(1);
        live_kind_ = ConnectAttemptKind::connect;
    }
    routing_cut_signal.notify();
    cancel_signal.notify();
}

bool DesktopState::routing_changes_cut() const {
    return routing_cut_.load();
}

std::optional<std::string> clone_guarded_text(Guarded<std::optional<std::string>>& field) {
    auto copy = field.copy();
    if (!copy) return std::nullopt;
    return *copy;
}

}  // namespace kavro
