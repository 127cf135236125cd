/*
 * Binds each command name the page can call to the code that carries it out. A handler reads its
 * arguments one by one, answers with the error of the first one that does not fit, and only then
 * calls into the module that does the work, so a malformed call changes nothing. Handlers added
 * with add_main return their result directly, while those added with add_task are coroutines that
 * may wait. The choice also matters at exit, when the application stops taking tasks before it
 * waits for the calls under way. The grouped functions run through register_commands at the end,
 * which the application calls once on construction.
 */
#include "commands/command_table.h"

#include "adblock/adblock_store.h"
#include "agents/mcp_store.h"
#include "commands/dispatcher.h"
#include "connection/connection.h"
#include "connection/mobile_config.h"
#include "connection/subscription_removal.h"
#include "core/api_base.h"
#include "core/app_context.h"
#include "core/shell_host.h"
#include "core/storage.h"
#include "desktop/checkout.h"
#include "desktop/logon.h"
#include "desktop/window_modes.h"
#include "engine/tunnel_mode.h"
#include "mcp/mcp_commands.h"
#include "platform/system_paths.h"
#include "policy/custom_routing.h"
#include "routing/rule_sets.h"
#include "servers/batch_ping.h"
#include "servers/connection_test.h"
#include "servers/download_measurement.h"
#include "servers/subscription_download.h"
#include "servers/subscription_store.h"

namespace kavro {

namespace {

// Turns the outcome of an action without a value into a command answer: success becomes JSON null,
// and an error is moved through unchanged.
Result<Json> null_or(Result<void> r) {
    if (!r) return std::move(r).error();
    return Json(nullptr);
}

// `set_mini_mode` {mini, expanded, alwaysOnTop} and `set_tray_language` {lang}, both on the main thread.
void register_window_mode_commands(Dispatcher& d) {
    // All three flags are required and read before the window is touched, so a call lacking
    // "alwaysOnTop" leaves the window in its present mode.
    d.add_main("set_mini_mode", [](AppContext& app, const CommandArgs& args) -> Result<Json> {
        auto mini = args.boolean("mini");
        if (!mini) return std::move(mini).error();
        auto expanded = args.boolean("expanded");
        if (!expanded) return std::move(expanded).error();
        auto on_top = args.boolean("alwaysOnTop");
        if (!on_top) return std::move(on_top).error();
        auto done = set_mini_mode_window(app.host().mode_window(), *app.state(), *mini, *expanded, *on_top);
        if (!done) return std::move(done).error();
        return Json(nullptr);
    });
    d.add_main("set_tray_language", [](AppContext& app, const CommandArgs& args) -> Result<Json> {
        auto lang = args.text("lang");
        if (!lang) return std::move(lang).error();
        // The language goes to two places: the application state, through the tray call, and the
        // host as the page's language. Both get the text exactly as the page sent it.
        set_tray_language(*app.state(), *lang);
        app.host().set_page_language(*lang);
        return Json(nullptr);
    });
}

void register_shell_commands(Dispatcher& d) {
    // Hidden, the window comes back only through the tray icon: without a tray host it is
    // minimised instead.
    d.add_main("close", [](AppContext& app, const CommandArgs&) {
        // One host reference serves both the tray question and the action chosen by its answer.
        ShellHost& host = app.host();
        return null_or(host.tray_available() ? host.hide_main_window() : host.minimize_main_window());
    });
    d.add_main("get_tray_available", [](AppContext& app, const CommandArgs&) -> Result<Json> {
        return Json(app.host().tray_available());
    });
    d.add_main("minimize", [](AppContext& app, const CommandArgs&) {
        return null_or(app.host().minimize_main_window());
    });
    d.add_main("exit_app", [](AppContext& app, const CommandArgs&) -> Result<Json> {
        // Only asks the host to exit, with code 0, and then answers null; the clean-up itself is
        // not done in this handler.
        app.host().request_exit(0);
        return Json(nullptr);
    });
}

void register_session_commands(Dispatcher& d) {
    d.add_main("get_session", [](AppContext& app, const CommandArgs&) -> Result<Json> {
        // A missing token is a normal answer, null, and not an error, so the page can tell "no
        // session" from a failed command.
        auto token = get_session(app);
        return token ? Json(*token) : Json(nullptr);
    });
    d.add_main("set_session", [](AppContext& app, const CommandArgs& args) -> Result<Json> {
        auto token = args.text("token");
        if (!token) return std::move(token).error();
        // Unlike reading, storing can fail, and null_or passes that error on to the page.
        return null_or(set_session(app, *token));
    });
    d.add_main("clear_session",
               [](AppContext& app, const CommandArgs&) { return null_or(clear_session(app)); });
    d.add_main("get_api_base_url",
               [](AppContext& app, const CommandArgs&) -> Result<Json> { return Json(api_base_url(&app)); });
}

void register_logon_commands(Dispatcher& d) {
    // A question with a plain yes or no answer: when the autostart folder or the path of this
    // executable cannot be found, the answer is false and not an error. The check takes both, the
    // folder's entries and this executable's path.
    d.add_main("get_startup_enabled", [](AppContext&, const CommandArgs&) -> Result<Json> {
        auto folder = AutostartEntries::user_folder();
        auto executable = current_executable_path();
        if (!folder || !executable) return Json(false);
        return Json(startup_task_exists(AutostartEntries(*folder), *executable));
    });
    // Here a missing autostart folder is an error, unlike in the query above, because the change
    // the user asked for could not be carried out.
    d.add_main("set_startup_enabled", [](AppContext&, const CommandArgs& args) -> Result<Json> {
        auto enabled = args.boolean("enabled");
        if (!enabled) return std::move(enabled).error();
        auto folder = AutostartEntries::user_folder();
        if (!folder) return std::move(folder).error();
        AutostartEntries entries(*folder);
        // current_executable_path is handed over as a function and not called here, so a failing
        // lookup does not stop the command at this point. The entries object is a local that
        // outlives the call below.
        LogonSetup setup{entries, current_executable_path, default_install_locations()};
        return null_or(set_startup_enabled(setup, *enabled));
    });
}

void register_checkout_commands(Dispatcher& d) {
    d.add_main("open_checkout", [](AppContext& app, const CommandArgs& args) -> Result<Json> {
        auto url = args.text("url");
        if (!url) return std::move(url).error();
        // The URL is passed on as received; this handler checks only that it is a text, and
        // open_checkout decides what happens with it.
        return null_or(open_checkout(app.opener(), *url));
    });
}

void register_rule_data_commands(Dispatcher& d) {
    // Nothing is awaited here. The coroutine form is needed because the result has to be an
    // awaitable for a task, and co_return wraps the plain result into one.
    d.add_task("get_rule_status",
               [](AppContext&, const CommandArgs&) -> boost::asio::awaitable<Result<Json>> {
                   co_return get_rule_status();
               });
    // The lambda is no coroutine itself: it returns the awaitable that update_rules makes, so no
    // second coroutine frame is needed around it.
    d.add_task("update_rules", [](AppContext& app, const CommandArgs&) { return update_rules(app); });
    d.add_task("get_adblock_settings",
               [](AppContext&, const CommandArgs&) -> boost::asio::awaitable<Result<Json>> {
                   co_return get_adblock_settings();
               });
    // Both values are required and replace the settings together. To change only the switch, the
    // page must send the present allowlist along; leaving it out is an error and does not mean
    // "unchanged".
    d.add_task("set_adblock_settings",
               [](AppContext&, const CommandArgs& args) -> boost::asio::awaitable<Result<Json>> {
                   auto enabled = args.boolean("enabled");
                   if (!enabled) co_return std::move(enabled).error();
                   auto allowlist = args.list_of_texts("allowlist");
                   if (!allowlist) co_return std::move(allowlist).error();
                   co_return set_adblock_settings(*enabled, *allowlist);
               });
    d.add_task("update_adblock_rules",
               [](AppContext& app, const CommandArgs&) { return update_adblock_rules(app); });
}

void register_tunnel_mode_commands(Dispatcher& d) {
    // Reading the mode answers at once on the main thread, while setting it is a task because the
    // change is awaited.
    d.add_main("get_tunnel_mode", [](AppContext& app, const CommandArgs&) { return get_tunnel_mode(app); });
    d.add_task("set_tunnel_mode",
               [](AppContext& app, const CommandArgs& args) -> boost::asio::awaitable<Result<Json>> {
                   auto mode = args.text("mode");
                   if (!mode) co_return std::move(mode).error();
                   co_return co_await set_tunnel_mode(app, std::move(*mode));
               });
}

// The server a connection or an export is for, as the page names it: the server id, smart split,
// the session token, the page's server list and the optional chained exit.
template <class Request>
Result<Request> read_server_choice(const CommandArgs& args) {
    // Shared by connect, the mobile export and the connection test, so the three accept the same
    // five arguments. The Request type only has to be default constructible and have the fields
    // assigned below. The token and the chained exit may be absent; the server id, smart split and
    // the list may not.
    auto node_id = args.text("nodeId");
    if (!node_id) return std::move(node_id).error();
    auto smart_split = args.boolean("smartSplit");
    if (!smart_split) return std::move(smart_split).error();
    auto token = args.optional_text("token");
    if (!token) return std::move(token).error();
    auto nodes = args.list_of_values("nodes");
    if (!nodes) return std::move(nodes).error();
    auto chain_node_id = args.optional_text("chainNodeId");
    if (!chain_node_id) return std::move(chain_node_id).error();
    // Built only after all five reads have succeeded, so a caller receives either a complete
    // request or an error, and never a half-filled one. Fields that a request has beyond these
    // five keep their defaults; connect sets its own afterwards.
    Request request;
    request.node_id = std::move(*node_id);
    request.smart_split = *smart_split;
    request.token = std::move(*token);
    request.nodes = std::move(*nodes);
    request.chain_node_id = std::move(*chain_node_id);
    return request;
}

// "onlyWhileRunning": {nodeId, chainNodeId, smartSplit}, the connection as the caller last saw it.
Result<DisconnectRequest> read_disconnect_request(const CommandArgs& args) {
    // Starts as the unconditional request, with only_while_running left as the default made it.
    DisconnectRequest request;
    auto running = args.optional_value("onlyWhileRunning");
    if (!running) return std::move(running).error();
    // Without "onlyWhileRunning" the disconnect carries no condition. This is tested before the
    // next line looks into the value, which would otherwise dereference an empty optional.
    if (!*running) return request;
    if (!(*running)->is_object()) return args.invalid("onlyWhileRunning", "expected an object");
    // Wraps the inner object in its own reader, so the same typed getters work one level down,
    // under the same command name.
    const CommandArgs seen(args.command(), **running);
    auto node_id = seen.text("nodeId");
    // Inner errors are reported again under the outer name: if nodeId is missing, the page is told
    // that "onlyWhileRunning" is invalid, with the inner message as the reason. Returning the
    // inner error itself would point at an argument the command does not have at its top level.
    if (!node_id) return args.invalid("onlyWhileRunning", node_id.message());
    auto chain_node_id = seen.optional_text("chainNodeId");
    if (!chain_node_id) return args.invalid("onlyWhileRunning", chain_node_id.message());
    // Optional, and handed on as an optional: an absent smartSplit stays distinct from false, so
    // the receiver can tell "not stated" from "off".
    auto smart_split = seen.optional_boolean("smartSplit");
    if (!smart_split) return args.invalid("onlyWhileRunning", smart_split.message());
    request.only_while_running =
        DisconnectRequest::Running{std::move(*node_id), std::move(*chain_node_id), *smart_split};
    return request;
}

void register_mobile_export_command(Dispatcher& d) {
    d.add_task("build_mobile_config",
               [](AppContext& app, const CommandArgs& args) -> boost::asio::awaitable<Result<Json>> {
                   // The template argument has to be named because nothing in the arguments lets
                   // the compiler deduce which request is wanted.
                   auto request = read_server_choice<MobileConfigRequest>(args);
                   if (!request) co_return std::move(request).error();
                   co_return co_await build_mobile_config(app, std::move(*request));
               });
}

void register_subscription_commands(Dispatcher& d) {
    d.add_task("fetch_subscription",
               [](AppContext& app, const CommandArgs& args) -> boost::asio::awaitable<Result<Json>> {
                   auto url = args.text("url");
                   if (!url) co_return std::move(url).error();
                   // Only fetches for the URL given; storing is a separate command,
                   // save_subscription, which receives the server list from the page.
                   co_return co_await fetch_subscription(app, std::move(*url));
               });
    // Takes what the page wants stored: "url" and "nodes" are required, while "traffic" and
    // "expireAt" may be absent and are then passed on as absent. All four are read before the
    // call, so a bad expiry does not leave a partly saved subscription.
    d.add_main("save_subscription", [](AppContext& app, const CommandArgs& args) -> Result<Json> {
        auto url = args.text("url");
        if (!url) return std::move(url).error();
        auto nodes = args.list_of_values("nodes");
        if (!nodes) return std::move(nodes).error();
        auto traffic = args.optional_value("traffic");
        if (!traffic) return std::move(traffic).error();
        auto expire_at = args.optional_count("expireAt");
        if (!expire_at) return std::move(expire_at).error();
        // The list was read as separate values and is turned back into one JSON array here; moving
        // it avoids copying every server.
        return save_subscription(app, *url, Json(std::move(*nodes)), *traffic, *expire_at);
    });
    d.add_task("get_subscription",
               [](AppContext& app, const CommandArgs&) -> boost::asio::awaitable<Result<Json>> {
                   // The download of the figures is passed in as a parameter, so get_subscription
                   // does not depend on one fixed way to obtain them.
                   co_return co_await get_subscription(app, subscription_figures_download(app));
               });
    d.add_task("remove_subscription",
               [](AppContext& app, const CommandArgs&) { return remove_subscription(app); });
}

void register_connection_commands(Dispatcher& d) {
    d.add_task("connect",
               [](AppContext& app, const CommandArgs& args) -> boost::asio::awaitable<Result<Json>> {
                   auto request = read_server_choice<ConnectRequest>(args);
                   if (!request) co_return std::move(request).error();
                   auto only_while_down = args.optional_boolean("onlyWhileDown");
                   if (!only_while_down) co_return std::move(only_while_down).error();
                   // An absent flag means an ordinary connect: no "onlyWhileDown" gives false, and
                   // true is kept as true. It is set after the shared reader, which knows nothing
                   // of this field.
                   request->only_while_down = only_while_down->value_or(false);
                   co_return co_await connect(app, std::move(*request));
               });
    d.add_task("disconnect",
               [](AppContext& app, const CommandArgs& args) -> boost::asio::awaitable<Result<Json>> {
                   // The condition is read in full before disconnect is awaited, so a malformed
                   // one ends the command with an error and does not turn into an unconditional
                   // disconnect.
                   auto request = read_disconnect_request(args);
                   if (!request) co_return std::move(request).error();
                   co_return co_await disconnect(app, std::move(*request));
               });
    d.add_main("get_vpn_status", [](AppContext& app, const CommandArgs&) { return get_vpn_status(app); });
}

void register_custom_routing_commands(Dispatcher& d) {
    using Answer = boost::asio::awaitable<Result<Json>>;
    // The handlers in this group read their arguments first and fetch the MCP context last, so a
    // bad argument is reported even when no context could be had. Preview awaits nothing and is
    // given no routing services, unlike the four commands after it.
    d.add_task("preview_custom_routing", [](AppContext& app, const CommandArgs& args) -> Answer {
        auto operation = args.text("operation");
        if (!operation) co_return std::move(operation).error();
        auto rules = read_proposed_rules(args);
        if (!rules) co_return std::move(rules).error();
        // Left optional on purpose of the call: an absent smartSplit reaches the preview as absent
        // and is not replaced with a default here.
        auto smart_split = args.optional_boolean("smartSplit");
        if (!smart_split) co_return std::move(smart_split).error();
        auto context = mcp_context(app);
        if (!context) co_return std::move(context).error();
        co_return preview_custom_routing(*context, *operation, *rules, *smart_split);
    });
    // Takes only a plan id and no rules, so the page cannot alter the rules in this call.
    d.add_task("apply_custom_routing", [](AppContext& app, const CommandArgs& args) -> Answer {
        auto plan_id = args.text("planId");
        if (!plan_id) co_return std::move(plan_id).error();
        auto context = mcp_context(app);
        if (!context) co_return std::move(context).error();
        co_return co_await apply_custom_routing(std::move(*context), std::move(*plan_id),
                                                default_routing_services());
    });
    d.add_task("rollback_custom_routing", [](AppContext& app, const CommandArgs& args) -> Answer {
        // The snapshot id may be left out; the choice of what to roll back to then falls to
        // rollback_custom_routing.
        auto snapshot_id = args.optional_text("snapshotId");
        if (!snapshot_id) co_return std::move(snapshot_id).error();
        auto context = mcp_context(app);
        if (!context) co_return std::move(context).error();
        co_return co_await rollback_custom_routing(std::move(*context), std::move(*snapshot_id),
                                                   default_routing_services());
    });
    // Names one rule by its id, and gets the same routing services as apply and rollback.
    d.add_task("remove_custom_rule", [](AppContext& app, const CommandArgs& args) -> Answer {
        auto rule_id = args.text("ruleId");
        if (!rule_id) co_return std::move(rule_id).error();
        auto context = mcp_context(app);
        if (!context) co_return std::move(context).error();
        co_return co_await remove_custom_rule(std::move(*context), std::move(*rule_id),
                                              default_routing_services());
    });
    d.add_task("resolve_mcp_confirmation", [](AppContext& app, const CommandArgs& args) -> Answer {
        auto confirmation_id = args.text("confirmationId");
        if (!confirmation_id) co_return std::move(confirmation_id).error();
        // Approval and refusal take the same path with a different flag. The flag is required, so
        // a call that forgets it is an error and counts as neither.
        auto approve = args.boolean("approve");
        if (!approve) co_return std::move(approve).error();
        auto context = mcp_context(app);
        if (!context) co_return std::move(context).error();
        co_return co_await resolve_mcp_confirmation(std::move(*context), std::move(*confirmation_id),
                                                    *approve, default_routing_services());
    });
}

void register_measurement_commands(Dispatcher& d) {
    using Answer = boost::asio::awaitable<Result<Json>>;
    // Reads its own arguments and not the shared server choice, because it takes a list of server
    // ids, has no smartSplit and needs a run id. The request is filled only after the last check.
    d.add_task("ping_nodes", [](AppContext& app, const CommandArgs& args) -> Answer {
        PingRequest request;
        auto node_ids = args.list_of_texts("nodeIds");
        if (!node_ids) co_return std::move(node_ids).error();
        auto token = args.optional_text("token");
        if (!token) co_return std::move(token).error();
        auto nodes = args.list_of_values("nodes");
        if (!nodes) co_return std::move(nodes).error();
        auto chain_node_id = args.optional_text("chainNodeId");
        if (!chain_node_id) co_return std::move(chain_node_id).error();
        auto run_id = args.text("runId");
        if (!run_id) co_return std::move(run_id).error();
        request.node_ids = std::move(*node_ids);
        request.token = std::move(*token);
        request.nodes = std::move(*nodes);
        request.chain_node_id = std::move(*chain_node_id);
        request.run_id = std::move(*run_id);
        co_return co_await ping_nodes(app, std::move(request));
    });
    d.add_task("test_connection", [](AppContext& app, const CommandArgs& args) -> Answer {
        // Takes the same arguments as connect apart from "onlyWhileDown", so the page can test a
        // choice of server with the values it would connect with.
        auto request = read_server_choice<ConnectionTestRequest>(args);
        if (!request) co_return std::move(request).error();
        co_return co_await test_connection(app, std::move(*request));
    });
    d.add_task("measure_download", [](AppContext& app, const CommandArgs&) { return measure_download(app); });
}

void register_mcp_commands(Dispatcher& d) {
    using Answer = boost::asio::awaitable<Result<Json>>;
    d.add_task("get_mcp_state", [](AppContext& app, const CommandArgs&) -> Answer {
        auto context = mcp_context(app);
        if (!context) co_return std::move(context).error();
        // The context is passed without a move and nothing is awaited; the state is returned as a
        // finished result.
        co_return get_mcp_state(*context);
    });
    d.add_task("set_mcp_enabled", [](AppContext& app, const CommandArgs& args) -> Answer {
        auto enabled = args.boolean("enabled");
        if (!enabled) co_return std::move(enabled).error();
        // An absent port is passed on as absent, which lets set_mcp_enabled tell "no port given"
        // from a port the page chose.
        auto port = args.optional_port("port");
        if (!port) co_return std::move(port).error();
        auto context = mcp_context(app);
        if (!context) co_return std::move(context).error();
        co_return co_await set_mcp_enabled(std::move(*context), *enabled, *port);
    });
    d.add_task("create_mcp_agent", [](AppContext& app, const CommandArgs& args) -> Answer {
        auto name = args.text("name");
        if (!name) co_return std::move(name).error();
        auto client_type = args.text("clientType");
        if (!client_type) co_return std::move(client_type).error();
        auto scopes = args.list_of_texts("scopes");
        if (!scopes) co_return std::move(scopes).error();
        // Permissions are read from the whole argument object by a function of their own, and not
        // by a getter of CommandArgs. The command name goes along as its first parameter.
        auto permissions = read_agent_permissions_argument(args.command(), args.arguments());
        if (!permissions) co_return std::move(permissions).error();
        auto context = mcp_context(app);
        if (!context) co_return std::move(context).error();
        co_return create_mcp_agent(*context, *name, *client_type, std::move(*scopes), *permissions);
    });
    // Addresses the agent by id and takes scopes and permissions only. Name and client type are
    // not read, so sending them here has no effect. Both scopes and permissions are read before
    // the update starts.
    d.add_task("update_mcp_agent", [](AppContext& app, const CommandArgs& args) -> Answer {
        auto agent_id = args.text("agentId");
        if (!agent_id) co_return std::move(agent_id).error();
        auto scopes = args.list_of_texts("scopes");
        if (!scopes) co_return std::move(scopes).error();
        auto permissions = read_agent_permissions_argument(args.command(), args.arguments());
        if (!permissions) co_return std::move(permissions).error();
        auto context = mcp_context(app);
        if (!context) co_return std::move(context).error();
        co_return update_mcp_agent(*context, *agent_id, std::move(*scopes), *permissions);
    });
    // Needs nothing but the id, and completes without awaiting anything.
    d.add_task("revoke_mcp_agent", [](AppContext& app, const CommandArgs& args) -> Answer {
        auto agent_id = args.text("agentId");
        if (!agent_id) co_return std::move(agent_id).error();
        auto context = mcp_context(app);
        if (!context) co_return std::move(context).error();
        co_return revoke_mcp_agent(*context, *agent_id);
    });
}

}  // namespace

// The only function here visible to other files. A new group has to be called from this list, or
// its commands are never registered. Each name appears once across the groups, and no group relies
// on another having run before it.
void register_commands(Dispatcher& d) {
    register_shell_commands(d);
    register_session_commands(d);
    register_logon_commands(d);
    register_checkout_commands(d);
    register_window_mode_commands(d);
    register_rule_data_commands(d);
    register_tunnel_mode_commands(d);
    register_subscription_commands(d);
    register_mobile_export_command(d);
    register_connection_commands(d);
    register_measurement_commands(d);
    register_custom_routing_commands(d);
    register_mcp_commands(d);
}

}  // namespace kavro
