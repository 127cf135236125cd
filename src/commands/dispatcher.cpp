#include "commands/dispatcher.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "core/app_context.h"
#include "util/async.h"

namespace kavro {

const std::array<CommandName, 41> kPageCommands = {{
    {"close", CommandRuns::Main, AtExit::Cut},
    {"minimize", CommandRuns::Main, AtExit::Cut},
    {"get_tray_available", CommandRuns::Main, AtExit::Cut},
    {"exit_app", CommandRuns::Main, AtExit::Cut},
    {"get_session", CommandRuns::Main, AtExit::Cut},
    {"set_session", CommandRuns::Main, AtExit::Finish},
    {"clear_session", CommandRuns::Main, AtExit::Finish},
    {"get_api_base_url", CommandRuns::Main, AtExit::Cut},
    {"set_mini_mode", CommandRuns::Main, AtExit::Cut},
    {"set_tray_language", CommandRuns::Main, AtExit::Cut},
    {"get_startup_enabled", CommandRuns::Main, AtExit::Cut},
    {"set_startup_enabled", CommandRuns::Main, AtExit::Finish},
    {"open_checkout", CommandRuns::Main, AtExit::Cut},
    {"get_tunnel_mode", CommandRuns::Main, AtExit::Cut},
    {"get_vpn_status", CommandRuns::Main, AtExit::Cut},
    {"save_subscription", CommandRuns::Main, AtExit::Finish},
    {"connect", CommandRuns::Task, AtExit::Finish},
    {"disconnect", CommandRuns::Task, AtExit::Finish},
    {"set_tunnel_mode", CommandRuns::Task, AtExit::Finish},
    {"build_mobile_config", CommandRuns::Task, AtExit::Stop},
    {"ping_nodes", CommandRuns::Task, AtExit::Stop},
    {"test_connection", CommandRuns::Task, AtExit::Stop},
    {"measure_download", CommandRuns::Task, AtExit::Stop},
    {"get_subscription", CommandRuns::Task, AtExit::Stop},
    {"fetch_subscription", CommandRuns::Task, AtExit::Stop},
    {"remove_subscription", CommandRuns::Task, AtExit::Finish},
    {"get_rule_status", CommandRuns::Task, AtExit::Finish},
    {"update_rules", CommandRuns::Task, AtExit::Stop},
    {"get_adblock_settings", CommandRuns::Task, AtExit::Finish},
    {"set_adblock_settings", CommandRuns::Task, AtExit::Finish},
    {"update_adblock_rules", CommandRuns::Task, AtExit::Stop},
    {"preview_custom_routing", CommandRuns::Task, AtExit::Finish},
    {"apply_custom_routing", CommandRuns::Task, AtExit::Finish},
    {"rollback_custom_routing", CommandRuns::Task, AtExit::Finish},
    {"remove_custom_rule", CommandRuns::Task, AtExit::Finish},
    {"resolve_mcp_confirmation", CommandRuns::Task, AtExit::Finish},
    {"get_mcp_state", CommandRuns::Task, AtExit::Finish},
    {"set_mcp_enabled", CommandRuns::Task, AtExit::Finish},
    {"create_mcp_agent", CommandRuns::Task, AtExit::Finish},
    {"update_mcp_agent", CommandRuns::Task, AtExit::Finish},
    {"revoke_mcp_agent", CommandRuns::Task, AtExit::Finish},
}};

namespace {

[[noreturn]] void registration_fault(std::string_view name, const char* why) {
    std::fprintf(stderr, "command registration: %.*s %s\n", static_cast<int>(name.size()), name.data(), why);
    std::abort();
}

std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

// What a task keeps of its call: the host's argument object may be gone when the task runs.
struct OwnedCall {
    std::string name;
    Json args;
};

}  // namespace

namespace {

// One call of a task command: what it keeps of the call, its answer and its pass of the exit's
// gate, all owned by the task's frame, so that a task dropped unrun lets go of its pass too.
awaitable<void> run_task(Dispatcher::TaskCommand body, std::shared_ptr<OwnedCall> call, AppContext& app,
                         Dispatcher::Responder respond, ExitGate::Pass counted,
                         std::shared_ptr<Stopper> stopper) {
    Result<Json> answer = fail("");
    const CommandArgs args(call->name, call->args);
    try {
        answer = co_await body(app, args);
    } catch (...) {
        answer = fail(exception_text(std::current_exception()));
    }
    // Whatever the body made of its stop, the call did not do what it was asked.
    if (stopper && stopper->stopped()) answer = fail(std::string(Dispatcher::kEndingText));
    respond(std::move(answer));
    // The pass goes with the frame, after the answer.
    (void)counted;
}

}  // namespace

Dispatcher::Dispatcher(AppContext& app) : app_(app) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::stop_taking_tasks() {
    calls_.close();
}

void Dispatcher::stop_calls_for_exit() {
    calls_.stop_all();
}

bool Dispatcher::wait_for_calls_at_exit(std::chrono::steady_clock::time_point deadline) {
    return calls_.wait_until(deadline);
}

std::string Dispatcher::not_found_text(std::string_view name) {
    return "Command " + quoted_excerpt(name) + " not found";
}

void Dispatcher::add(std::string_view name, Entry entry) {
    const CommandName* known = nullptr;
    for (const auto& c : kPageCommands)
        if (c.name == name) known = &c;
    if (!known) registration_fault(name, "is not a command of the page");
    if (known->runs != entry.runs) registration_fault(name, "runs elsewhere");
    entry.at_exit = known->at_exit;
    if (!commands_.emplace(std::string(name), std::move(entry)).second)
        registration_fault(name, "registered twice");
}

void Dispatcher::add_main(std::string_view name, MainCommand body) {
    add(name, Entry{CommandRuns::Main, AtExit::Cut, std::move(body), {}});
}

void Dispatcher::add_task(std::string_view name, TaskCommand body) {
    add(name, Entry{CommandRuns::Task, AtExit::Cut, {}, std::move(body)});
}

bool Dispatcher::invoke(std::string_view name, const Json& args, Responder respond) {
    auto it = commands_.find(name);
    if (it == commands_.end()) return false;
    const Entry& entry = it->second;

    if (entry.runs == CommandRuns::Main) {
        // A short command runs also once the exit has begun: it ends before `invoke` returns.
        ExitGate::Pass counted;
        if (entry.at_exit == AtExit::Finish) counted = calls_.hold();
        // Bad input must never take the program down: a body that throws answers with the text.
        Result<Json> answer = fail("");
        try {
            answer = entry.main(app_, CommandArgs(it->first, args));
        } catch (...) {
            answer = fail(exception_text(std::current_exception()));
        }
        respond(std::move(answer));
        return true;
    }

    // A task either is waited for by the exit or never starts.
    std::shared_ptr<Stopper> stopper;
    if (entry.at_exit == AtExit::Stop) stopper = Stopper::create(app_.runtime().executor());
    auto counted = calls_.enter(stopper);
    if (!counted) {
        respond(fail(std::string(kEndingText)));
        return true;
    }
    auto task = run_task(entry.task, std::make_shared<OwnedCall>(OwnedCall{it->first, args}), app_,
                         std::move(respond), std::move(*counted), stopper);
    if (!stopper) {
        asio::co_spawn(app_.runtime().executor(), std::move(task), asio::detached);
        return true;
    }
    stopper->spawn(std::move(task), [](std::exception_ptr) {});
    return true;
}

}  // namespace kavro
