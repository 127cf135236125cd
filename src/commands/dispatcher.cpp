#include "commands/dispatcher.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "core/app_context.h"
#include "util/async.h"

namespace kavro {

const std::array<CommandName, 41> kPageCommands = {{
    {"close", CommandRuns::Main},
    {"minimize", CommandRuns::Main},
    {"get_tray_available", CommandRuns::Main},
    {"exit_app", CommandRuns::Main},
    {"get_session", CommandRuns::Main},
    {"set_session", CommandRuns::Main},
    {"clear_session", CommandRuns::Main},
    {"get_api_base_url", CommandRuns::Main},
    {"set_mini_mode", CommandRuns::Main},
    {"set_tray_language", CommandRuns::Main},
    {"get_startup_enabled", CommandRuns::Main},
    {"set_startup_enabled", CommandRuns::Main},
    {"open_checkout", CommandRuns::Main},
    {"get_tunnel_mode", CommandRuns::Main},
    {"get_vpn_status", CommandRuns::Main},
    {"save_subscription", CommandRuns::Main},
    {"connect", CommandRuns::Task},
    {"disconnect", CommandRuns::Task},
    {"set_tunnel_mode", CommandRuns::Task},
    {"build_mobile_config", CommandRuns::Task},
    {"ping_nodes", CommandRuns::Task},
    {"test_connection", CommandRuns::Task},
    {"measure_download", CommandRuns::Task},
    {"get_subscription", CommandRuns::Task},
    {"fetch_subscription", CommandRuns::Task},
    {"remove_subscription", CommandRuns::Task},
    {"get_rule_status", CommandRuns::Task},
    {"update_rules", CommandRuns::Task},
    {"get_adblock_settings", CommandRuns::Task},
    {"set_adblock_settings", CommandRuns::Task},
    {"update_adblock_rules", CommandRuns::Task},
    {"preview_custom_routing", CommandRuns::Task},
    {"apply_custom_routing", CommandRuns::Task},
    {"rollback_custom_routing", CommandRuns::Task},
    {"remove_custom_rule", CommandRuns::Task},
    {"resolve_mcp_confirmation", CommandRuns::Task},
    {"get_mcp_state", CommandRuns::Task},
    {"set_mcp_enabled", CommandRuns::Task},
    {"create_mcp_agent", CommandRuns::Task},
    {"update_mcp_agent", CommandRuns::Task},
    {"revoke_mcp_agent", CommandRuns::Task},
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

std::string Dispatcher::not_found_text(std::string_view name) {
    return "Command " + quoted_excerpt(name) + " not found";
}

void Dispatcher::add(std::string_view name, Entry entry) {
    const CommandName* known = nullptr;
    for (const auto& c : kPageCommands)
        if (c.name == name) known = &c;
    if (!known) registration_fault(name, "is not a command of the page");
    if (known->runs != entry.runs) registration_fault(name, "runs elsewhere");
    if (!commands_.emplace(std::string(name), std::move(entry)).second)
        registration_fault(name, "registered twice");
}

void Dispatcher::add_main(std::string_view name, MainCommand body) {
    add(name, Entry{CommandRuns::Main, std::move(body), {}});
}

void Dispatcher::add_task(std::string_view name, TaskCommand body) {
    add(name, Entry{CommandRuns::Task, {}, std::move(body)});
}

bool Dispatcher::invoke(std::string_view name, const Json& args, Responder respond) {
    auto it = commands_.find(name);
    if (it == commands_.end()) return false;
    const Entry& entry = it->second;

    if (entry.runs == CommandRuns::Main) {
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

    auto call = std::make_shared<OwnedCall>(OwnedCall{it->first, args});
    asio::co_spawn(
        app_.runtime().executor(),
        [body = entry.task, call, &app = app_, respond = std::move(respond)]() -> awaitable<void> {
            Result<Json> answer = fail("");
            const CommandArgs args(call->name, call->args);
            try {
                answer = co_await body(app, args);
            } catch (...) {
                answer = fail(exception_text(std::current_exception()));
            }
            respond(std::move(answer));
        },
        asio::detached);
    return true;
}

}  // namespace kavro
