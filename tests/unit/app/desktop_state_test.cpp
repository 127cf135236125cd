#include "core/desktop_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using namespace kavro;
using namespace std::chrono_literals;

namespace {

// Fails while holding the lock, as a crashing holder would.
template <class T>
void fail_inside(Guarded<T>& g) {
    try {
        auto held = g.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

TEST(Guarded, FailureWhileHeldPoisonsButStillGivesAccess) {
    Guarded<std::optional<std::string>> key;
    EXPECT_TRUE(key.store(std::string("a|")));
    EXPECT_EQ(clone_guarded_text(key), "a|");
    fail_inside(key);
    EXPECT_FALSE(clone_guarded_text(key));
    EXPECT_FALSE(key.store(std::string("b|")));
    auto l = key.lock();
    EXPECT_TRUE(l.poisoned());
    EXPECT_EQ(**l, "a|");
}

TEST(Guarded, NormalUseNeverPoisons) {
    Guarded<bool> flag{false};
    { *flag.lock() = true; }
    try {
        throw std::runtime_error("outside the lock");
    } catch (const std::runtime_error&) {
        auto l = flag.lock();  // taken while an exception is in flight, released normally
    }
    EXPECT_EQ(flag.copy(), true);
}

TEST(DesktopState, StartsEmpty) {
    Runtime rt(1);
    auto state = DesktopState::create(rt.executor());
    EXPECT_FALSE(clone_guarded_text(state->active_connection_key));
    EXPECT_FALSE(clone_guarded_text(state->active_mode));
    EXPECT_TRUE(state->last_nodes.copy()->empty());
    EXPECT_FALSE(state->engine_child.lock()->has_value());
    EXPECT_EQ(state->connect_attempt.load(), 0u);
    EXPECT_FALSE(state->active_connection.copy()->has_value());
    EXPECT_EQ(state->mini_mode.copy(), false);
    EXPECT_EQ(state->mcp_runtime.get(), nullptr);
    EXPECT_TRUE(state->connect_lock.try_lock());
    EXPECT_EQ(kConnectionStateUnavailable, "连接状态不可用。");
    EXPECT_EQ(connection_state_unavailable().message, "连接状态不可用。");
}

TEST(DesktopState, NewerConnectNumberSupersedesTheOlder) {
    Runtime rt(1);
    auto state = DesktopState::create(rt.executor());
    auto first = state->take_connect_number();
    EXPECT_FALSE(state->is_superseded(first));
    auto second = state->take_connect_number();
    EXPECT_TRUE(state->is_superseded(first));
    EXPECT_FALSE(state->is_superseded(second));
    state->supersede_connect_attempts();
    EXPECT_TRUE(state->is_superseded(second));
}

TEST(DesktopState, ANewerNumberWakesTheWaitsOfTheAttemptItSupersedes) {
    Runtime rt(1);
    auto state = DesktopState::create(rt.executor());
    for (auto kind : {ConnectAttemptKind::connect, ConnectAttemptKind::routing_reload}) {
        (void)state->take_connect_number();
        auto older = state->cancel_signal.waiter();
        (void)state->take_connect_number(kind);
        auto newer = state->cancel_signal.waiter();
        EXPECT_TRUE(older.fired());
        EXPECT_FALSE(newer.fired());
    }
    // A connect asked for during the exit takes a number that is superseded from the start and
    // wakes nothing.
    (void)state->take_connect_number();
    state->close_connecting_for_exit();
    auto waiting = state->cancel_signal.waiter();
    (void)state->take_connect_number();
    EXPECT_FALSE(waiting.fired());
}

TEST(DesktopState, TheNewestConnectionChangeIsUnderWayUntilItEndsAndKeepsItsFailure) {
    using Kind = ConnectionChange::Kind;
    Runtime rt(1);
    auto state = DesktopState::create(rt.executor());
    auto change = [&] { return state->connection_change(); };
    EXPECT_EQ(change().under_way, std::nullopt);
    EXPECT_EQ(change().failure, std::nullopt);

    auto first = state->take_connect_number();
    EXPECT_EQ(change().under_way, Kind::connect);
    // A newer connect replaces it: the older one's end changes nothing.
    auto second = state->take_connect_number();
    state->end_connection_change(first, "the older one's failure");
    EXPECT_EQ(change().under_way, Kind::connect);
    EXPECT_EQ(change().failure, std::nullopt);
    state->end_connection_change(second, "引擎启动超时。");
    EXPECT_EQ(change().under_way, std::nullopt);
    EXPECT_EQ(change().failure, "引擎启动超时。");
    // Ending twice changes nothing.
    state->end_connection_change(second);
    EXPECT_EQ(change().failure, "引擎启动超时。");

    // The next change drops the failure; a disconnect is under way as one.
    auto disconnect = state->supersede_connect_attempts();
    EXPECT_EQ(change().under_way, Kind::disconnect);
    EXPECT_EQ(change().failure, std::nullopt);
    state->end_connection_change(disconnect);
    EXPECT_EQ(change().under_way, std::nullopt);
    EXPECT_EQ(change().failure, std::nullopt);

    // A reload is a connect; the scope ends it once, with the failure given.
    {
        ConnectionChangeScope reload(*state, state->take_connect_number(ConnectAttemptKind::routing_reload));
        EXPECT_EQ(change().under_way, Kind::connect);
        reload.failed("no engine");
    }
    EXPECT_EQ(change().under_way, std::nullopt);
    EXPECT_EQ(change().failure, "no engine");
    {
        ConnectionChangeScope reload(*state, state->take_connect_number(ConnectAttemptKind::routing_reload));
        reload.end();
        reload.failed("after the end");
    }
    EXPECT_EQ(change().failure, std::nullopt);
}

TEST(DesktopState, AnAgentsDisconnectIsMarkedUnlessItFailedUntilTheNextChangeBegins) {
    Runtime rt(1);
    auto state = DesktopState::create(rt.executor());
    auto marked = [&] { return state->connection_change().agent_disconnect; };

    auto disconnect = state->supersede_connect_attempts(/*by_agent=*/true);
    EXPECT_TRUE(marked());
    state->end_connection_change(disconnect);
    EXPECT_TRUE(marked());
    (void)state->take_connect_number();
    EXPECT_FALSE(marked());

    // One that failed, or the window's own, is not marked.
    state->end_connection_change(state->supersede_connect_attempts(/*by_agent=*/true), "连接状态不可用。");
    EXPECT_FALSE(marked());
    state->end_connection_change(state->supersede_connect_attempts());
    EXPECT_FALSE(marked());
}

TEST(DesktopState, ARoutingReloadWaitsForTheChangeUnderWayAndNeverSupersedesIt) {
    Runtime rt(1);
    auto state = DesktopState::create(rt.executor());
    auto connect = state->take_connect_number(ConnectAttemptKind::connect, "direct:s2|");
    auto ended = state->change_ended_signal.waiter();
    EXPECT_EQ(state->take_routing_reload_number("direct:s1|"), std::nullopt);
    EXPECT_FALSE(state->is_superseded(connect));
    // Its end wakes the reload, which then has its number; a later connect supersedes the reload.
    state->end_connection_change(connect);
    EXPECT_TRUE(ended.fired());
    const auto reload = state->take_routing_reload_number("direct:s2|");
    ASSERT_TRUE(reload);
    EXPECT_TRUE(state->is_superseded(connect));
    EXPECT_FALSE(state->is_superseded(*reload));
    EXPECT_EQ(state->take_routing_reload_number("direct:s2|"), std::nullopt);  // it is under way
    auto disconnect = state->supersede_connect_attempts();
    EXPECT_TRUE(state->is_superseded(*reload));
    EXPECT_EQ(state->take_routing_reload_number(std::nullopt), std::nullopt);
    state->end_connection_change(disconnect);
    EXPECT_TRUE(state->take_routing_reload_number(std::nullopt));
}

TEST(DesktopState, ASwitchIsJudgedOnTheConnectionAsItIsBeingMade) {
    Runtime rt(1);
    auto state = DesktopState::create(rt.executor());
    std::vector<std::optional<std::string>> seen;
    const auto refuse_all = [&](const std::optional<std::string>& current) {
        seen.push_back(current);
        return true;
    };
    const auto allow_all = [&](const std::optional<std::string>& current) {
        seen.push_back(current);
        return false;
    };
    ASSERT_TRUE(state->active_connection_key.store(std::string("direct:s1|")));
    // Nothing under way: the running connection.
    EXPECT_EQ(state->take_connect_number_unless("direct:s3|", refuse_all), std::nullopt);
    // A connect under way: the connection it makes. Refused, nothing is taken or superseded.
    auto users = state->take_connect_number(ConnectAttemptKind::connect, "direct:s2|");
    EXPECT_EQ(state->take_connect_number_unless("direct:s3|", refuse_all), std::nullopt);
    EXPECT_FALSE(state->is_superseded(users));
    // Allowed, it is the connect under way from then on.
    auto agents = state->take_connect_number_unless("direct:s2|", allow_all);
    ASSERT_TRUE(agents);
    EXPECT_TRUE(state->is_superseded(users));
    EXPECT_EQ(state->take_connect_number_unless("direct:s3|", refuse_all), std::nullopt);
    // A disconnect under way leaves no connection to switch from.
    state->supersede_connect_attempts();
    EXPECT_EQ(state->take_connect_number_unless("direct:s3|", refuse_all), std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"direct:s1|", "direct:s2|", "direct:s2|",
                                                             "direct:s2|", std::nullopt}));
}

// A connect that names no server takes no number while a connect or a routing reload is under way:
// it follows that change. Otherwise it is a connect to the running connection, or to the last one.
TEST(DesktopState, AConnectNamingNoServerFollowsTheConnectUnderWay) {
    Runtime rt(1);
    auto state = DesktopState::create(rt.executor());
    const auto last = [] { return std::optional<std::string>("direct:s0|"); };
    std::vector<std::optional<std::string>> seen;
    const auto look = [&](const std::optional<std::string>& current) {
        seen.push_back(current);
        return true;
    };
    auto first = state->take_connect_number_unless_connecting(last);
    ASSERT_TRUE(first);
    EXPECT_TRUE(state->connecting());
    EXPECT_EQ(state->take_connect_number_unless("direct:s9|", look), std::nullopt);
    EXPECT_EQ(state->take_connect_number_unless_connecting(last), std::nullopt);
    EXPECT_FALSE(state->is_superseded(*first));
    state->end_connection_change(*first);

    ASSERT_TRUE(state->active_connection_key.store(std::string("direct:s1|")));
    auto reload = state->take_routing_reload_number("direct:s1|");
    ASSERT_TRUE(reload);
    EXPECT_EQ(state->take_connect_number_unless_connecting(last), std::nullopt);
    EXPECT_FALSE(state->is_superseded(*reload));
    state->end_connection_change(*reload);
    EXPECT_FALSE(state->connecting());

    auto second = state->take_connect_number_unless_connecting(last);
    ASSERT_TRUE(second);
    EXPECT_EQ(state->take_connect_number_unless("direct:s9|", look), std::nullopt);
    // A disconnect under way is no connect to follow: it is superseded, towards the last connection.
    auto disconnect = state->supersede_connect_attempts();
    EXPECT_FALSE(state->connecting());
    auto third = state->take_connect_number_unless_connecting(last);
    ASSERT_TRUE(third);
    EXPECT_TRUE(state->is_superseded(disconnect));
    EXPECT_EQ(state->take_connect_number_unless("direct:s9|", look), std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"direct:s0|", "direct:s1|", "direct:s0|"}));
}

// A disconnect that finds nothing to take down leaves an agent's disconnect before it as what took
// the connection down; one that takes a connection down, or follows anything else, does not.
TEST(DesktopState, ADisconnectThatFindsNothingKeepsTheAgentsDisconnectBeforeIt) {
    Runtime rt(1);
    auto state = DesktopState::create(rt.executor());
    state->end_connection_change(state->supersede_connect_attempts(/*by_agent=*/true));
    ASSERT_TRUE(state->connection_change().agent_disconnect);
    for (int i = 0; i < 2; ++i) {
        state->end_connection_change(state->supersede_connect_attempts(), std::nullopt,
                                     /*found_nothing=*/true);
        EXPECT_TRUE(state->connection_change().agent_disconnect) << i;
    }
    state->end_connection_change(state->supersede_connect_attempts());
    EXPECT_FALSE(state->connection_change().agent_disconnect);
    state->end_connection_change(state->take_connect_number());
    state->end_connection_change(state->supersede_connect_attempts(), std::nullopt, /*found_nothing=*/true);
    EXPECT_FALSE(state->connection_change().agent_disconnect);
}

// A connect that brings back a connection that is down takes its number only while nobody else has
// changed it: no change under way, none failed, the last not an agent's disconnect.
TEST(DesktopState, AConnectWhileDownTakesItsNumberOnlyWhileNothingWasSaidSince) {
    Runtime rt(1);
    auto state = DesktopState::create(rt.executor());
    const auto while_down = [&] { return state->take_connect_number_while_down("direct:s1|"); };
    auto first = while_down();
    ASSERT_TRUE(first);
    EXPECT_EQ(while_down(), std::nullopt) << "a connect under way";
    EXPECT_FALSE(state->is_superseded(*first));
    state->end_connection_change(*first, "engine refused it");
    EXPECT_EQ(while_down(), std::nullopt) << "a failed change";
    const auto disconnect = state->supersede_connect_attempts();
    EXPECT_EQ(while_down(), std::nullopt) << "a disconnect under way";
    state->end_connection_change(disconnect);
    auto second = while_down();
    ASSERT_TRUE(second) << "the window's own disconnect";
    state->end_connection_change(*second);
    state->end_connection_change(state->supersede_connect_attempts(/*by_agent=*/true));
    EXPECT_EQ(while_down(), std::nullopt) << "an agent's disconnect";
    state->end_connection_change(state->take_connect_number());
    EXPECT_TRUE(while_down()) << "a connect since";
}

TEST(DesktopState, TheExitCancelsAConnectButLetsARoutingReloadFinish) {
    Runtime rt(1);
    {
        // A connect under way is superseded and woken.
        auto state = DesktopState::create(rt.executor());
        auto connect = state->take_connect_number();
        auto waiting = state->cancel_signal.waiter();
        state->close_connecting_for_exit();
        EXPECT_TRUE(state->is_superseded(connect));
        EXPECT_TRUE(waiting.fired());
    }
    {
        // A reload goes on unwoken, and a connect asked for after the exit began neither starts
        // nor supersedes it.
        auto state = DesktopState::create(rt.executor());
        (void)state->take_connect_number();
        auto reload = state->take_connect_number(ConnectAttemptKind::routing_reload);
        auto waiting = state->cancel_signal.waiter();
        state->close_connecting_for_exit();
        EXPECT_FALSE(state->is_superseded(reload));
        EXPECT_FALSE(waiting.fired());
        auto late = state->take_connect_number();
        EXPECT_TRUE(state->is_superseded(late));
        EXPECT_FALSE(state->is_superseded(reload));
        // The clean-up at the end supersedes the reload too.
        state->supersede_connect_attempts();
        EXPECT_TRUE(state->is_superseded(reload));
        EXPECT_TRUE(state->is_superseded(state->take_connect_number()));
    }
    {
        // A reload that a disconnect superseded holds nothing the exit must keep.
        auto state = DesktopState::create(rt.executor());
        auto reload = state->take_connect_number(ConnectAttemptKind::routing_reload);
        state->supersede_connect_attempts();
        const auto after_disconnect = state->connect_attempt.load();
        state->close_connecting_for_exit();
        EXPECT_TRUE(state->is_superseded(reload));
        EXPECT_NE(state->connect_attempt.load(), after_disconnect);
    }
}

TEST(DesktopState, TheExitsCutEndsARoutingReloadAndStartsNone) {
    Runtime rt(1);
    auto state = DesktopState::create(rt.executor());
    auto reload = state->take_connect_number(ConnectAttemptKind::routing_reload);
    state->close_connecting_for_exit();
    auto connect_waits = state->cancel_signal.waiter();
    auto change_waits = state->routing_cut_signal.waiter();
    EXPECT_FALSE(state->routing_changes_cut());
    state->cut_routing_changes_for_exit();
    EXPECT_TRUE(state->routing_changes_cut());
    EXPECT_TRUE(state->is_superseded(reload));
    EXPECT_TRUE(connect_waits.fired());
    EXPECT_TRUE(change_waits.fired());
    // No reload or connect starts from now on.
    EXPECT_TRUE(state->is_superseded(state->take_connect_number(ConnectAttemptKind::routing_reload)));
    EXPECT_TRUE(state->is_superseded(state->take_connect_number()));
}

TEST(DesktopState, DisconnectWakesOnlyTheWaitsPresentThen) {
    Runtime rt(2);
    auto state = DesktopState::create(rt.executor());
    auto early = state->cancel_signal.waiter();
    state->supersede_connect_attempts();
    auto late = state->cancel_signal.waiter();
    EXPECT_TRUE(early.fired());
    EXPECT_FALSE(late.fired());
    bool whole_pause = run_sync(rt.executor(), sleep_unless_signalled(50ms, late));
    EXPECT_TRUE(whole_pause);
}

TEST(DesktopState, McpRuntimeIsCreatedOnce) {
    Runtime rt(1);
    auto state = DesktopState::create(rt.executor());
    int made = 0;
    auto make = [&] {
        ++made;
        return std::shared_ptr<McpStore>();
    };
    state->mcp_runtime.get_or_init(make);
    state->mcp_runtime.get_or_init(make);
    EXPECT_EQ(made, 1);
    EXPECT_NE(state->mcp_runtime.get(), nullptr);
}
