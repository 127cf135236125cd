#include "agents/mcp_store.h"

#include <system_error>

#include "agents/record_fields.h"
#include "core/app_context.h"
#include "core/desktop_state.h"
#include "core/file_helpers.h"
#include "platform/files.h"
#include "routing/policy_store.h"

namespace kavro {
namespace fs = std::filesystem;

using mcp_records::finish;
using mcp_records::RecordFields;

namespace {

template <class T>
OrderedJson array_json(const T& items) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : items) out.push_back(record_json(item));
    return out;
}

Result<McpSettings> read_mcp_settings(const OrderedJson& value) {
    RecordFields f(value, {"enabled", "port", "agents", "pendingConfirmations", "auditLog"});
    McpSettings s;
    s.enabled = f.boolean(0);
    s.port = f.u16(1);
    s.agents = f.records<McpAgent>(2, [](const OrderedJson& v) { return read_mcp_agent(v); });
    s.pendingConfirmations =
        f.records<PendingConfirmation>(3, [](const OrderedJson& v) { return read_pending_confirmation(v); });
    auto log = f.records<AuditLogEntry>(4, [](const OrderedJson& v) { return read_audit_log_entry(v); });
    s.auditLog.assign(std::make_move_iterator(log.begin()), std::make_move_iterator(log.end()));
    return finish(f, std::move(s));
}

McpSettings load_settings(const fs::path& data_dir) {
    const fs::path file = data_dir / kMcpConfigFile;
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return {};
    auto text = read_settings_file(file);
    if (text) {
        if (auto settings = parse_mcp_settings(*text)) return std::move(*settings);
    }
    keep_unreadable_file(file);
    return {};
}

}  // namespace

McpStore::McpStore(fs::path dir, McpSettings loaded_settings, RoutingPolicyState policy, const Executor& ex)
    : data_dir(std::move(dir)),
      settings(std::move(loaded_settings)),
      routing_policy(std::move(policy)),
      apply_lock(ex),
      listener_ended(ex) {}

OrderedJson record_json(const McpSettings& s) {
    OrderedJson o = OrderedJson::object();
    o["enabled"] = s.enabled;
    o["port"] = s.port;
    o["agents"] = array_json(s.agents);
    o["pendingConfirmations"] = array_json(s.pendingConfirmations);
    o["auditLog"] = array_json(s.auditLog);
    return o;
}

Result<McpSettings> parse_mcp_settings(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return parsed.error();
    return read_mcp_settings(*parsed);
}

Result<void> save_mcp_config(const fs::path& data_dir, const McpSettings& settings) {
    return write_json_atomically(data_dir / kMcpConfigFile, record_json(settings));
}

std::shared_ptr<McpStore> load_mcp_state(const fs::path& data_dir, const Executor& ex) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);  // a failure shows as unreadable files: defaults
    McpSettings settings = load_settings(data_dir);
    RoutingPolicyState policy = load_routing_policy(data_dir);
    return std::make_shared<McpStore>(data_dir, std::move(settings), std::move(policy), ex);
}

Result<McpContext> mcp_context(AppContext& app) {
    auto dir = app.data_dir();
    if (!dir) return std::move(dir).error();
    return McpContext{&app, std::move(*dir), app.state(), app.runtime().executor()};
}

std::shared_ptr<McpStore> mcp_store(const McpContext& context) {
    return context.state->mcp_runtime.get_or_init(
        [&] { return load_mcp_state(context.data_dir, context.executor); });
}

}  // namespace kavro
