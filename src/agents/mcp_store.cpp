/*
 * Loads, holds and saves the MCP settings and the routing policy. Settings are saved either at
 * once by a caller holding their lock, or by a background thread that copies the latest state;
 * generation numbers keep an older copy from overwriting a newer file. A file that could not be
 * read leaves defaults in memory and blocks saving until a later mcp_store call manages to read
 * it. Where both are needed, the settings lock is taken before the file mutex, and the writer lets
 * go of the first before taking the second.
 */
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

// Works for the vector and the deque alike, picking the record_json overload by element type. No
// items give an empty array, not null.
template <class T>
OrderedJson array_json(const T& items) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : items) out.push_back(record_json(item));
    return out;
}

// The indices follow the order of the name list. The log is read into another container first,
// then its entries are moved into the deque in the same order.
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

struct LoadedSettings {
    McpSettings settings;
    std::optional<std::string> read_error;  // the system's text when the file could not be read
};

// Only a failed read returns an error, which later blocks saving. A missing file gives plain
// defaults, and one that is too large or does not parse is handed to keep_unreadable_file first;
// in these cases the defaults may be saved.
LoadedSettings load_settings(const fs::path& data_dir) {
    const fs::path file = data_dir / kMcpConfigFile;
    FileRead read = read_settings_file(file);
    switch (read.outcome) {
        case FileRead::Outcome::missing:
            return {};
        case FileRead::Outcome::failed:
            return {{}, std::move(read.error)};
        case FileRead::Outcome::read:
            if (auto settings = parse_mcp_settings(read.bytes)) return {std::move(*settings), {}};
            break;
        case FileRead::Outcome::too_large:
            break;
    }
    keep_unreadable_file(file);
    return {};
}

}  // namespace

// files_unread_ is computed from the two members, not from `unread`, whose texts have been moved
// out by then; both must therefore be declared before it.
McpStore::McpStore(fs::path dir, McpSettings loaded_settings, RoutingPolicyState policy, const Executor& ex,
                   UnreadFiles unread)
    : data_dir(std::move(dir)),
      settings(std::move(loaded_settings)),
      routing_policy(std::move(policy)),
      apply_lock(ex),
      listener_ended(ex),
      settings_unread(std::move(unread.settings)),
      policy_unread(std::move(unread.policy)),
      files_unread_(settings_unread.has_value() || policy_unread.has_value()) {}

// The mutex is released before the join because the writer needs it to finish. A save still wanted
// is written before the thread ends.
McpStore::~McpStore() {
    {
        std::lock_guard lock(save_mutex_);
        stopping_ = true;
    }
    save_changed_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void McpStore::save_settings_soon() {
    {
        std::lock_guard lock(save_mutex_);
        save_wanted_ = true;
        // The thread starts with the first save asked for; later requests only set the flag, so
        // several made in quick succession can share one write.
        if (!writer_.joinable() && !stopping_) writer_ = std::thread([this] { writer_loop(); });
    }
    save_changed_.notify_all();
}

void McpStore::writer_loop() {
    std::unique_lock lock(save_mutex_);
    for (;;) {
        save_changed_.wait(lock, [this] { return save_wanted_ || stopping_; });
        // Reached with nothing wanted only when stopping, so a pending save goes first.
        if (!save_wanted_) return;
        // Cleared before the write: a request arriving while the file is being written sets it
        // again and gets another round. The mutex is free meanwhile, so callers of
        // save_settings_soon do not wait for the disk.
        save_wanted_ = false;
        save_running_ = true;
        lock.unlock();
        write_latest_settings();
        lock.lock();
        save_running_ = false;
        save_changed_.notify_all();
    }
}

void McpStore::write_latest_settings() {
    std::optional<McpSettings> copy;
    std::uint64_t generation = 0;
    {
        auto locked = settings.lock();
        // Defaults held while the file could not be read never replace it.
        if (locked.poisoned() || settings_unread) return;
        unsaved_change_ = false;
        copy = *locked;
        // Numbered under the settings lock, so a higher number means a later state.
        generation = ++settings_generation_;
    }
    const OrderedJson document = record_json(*copy);
    std::lock_guard file(file_mutex_);
    // If this copy got 5 and save_settings_now wrote 6 before the file mutex was free, 5 is
    // dropped here.
    if (generation <= written_generation_) return;
    // A failed write is not retried here: the change stays in memory and goes with the next save.
    if (write_json_atomically(data_dir / kMcpConfigFile, document)) written_generation_ = generation;
}

// The caller holds the settings lock, which keeps the number and the content together. A failed
// save leaves written_generation_ alone, so an earlier copy waiting for the file mutex can still
// be written.
Result<void> McpStore::save_settings_now(const McpSettings& locked_settings) {
    if (settings_unread) return fail(*settings_unread);
    const std::uint64_t generation = ++settings_generation_;
    unsaved_change_ = false;
    std::lock_guard file(file_mutex_);
    auto saved = save_mcp_config(data_dir, locked_settings);
    if (saved && generation > written_generation_) written_generation_ = generation;
    return saved;
}

void McpStore::flush_settings(std::optional<std::chrono::steady_clock::time_point> until) {
    // Folded audit entries are only marked as unsaved, without asking for a save; this is where
    // such a change is handed to the writer.
    if (unsaved_change_) save_settings_soon();
    wait_for_writes(until);
}

// Both flags are needed, as save_wanted_ is already false while the write runs. Without a deadline
// it waits up to 5 seconds, and it returns without telling whether the writes finished.
void McpStore::wait_for_writes(std::optional<std::chrono::steady_clock::time_point> until) {
    constexpr std::chrono::seconds kFlushLimit{5};
    std::unique_lock lock(save_mutex_);
    save_changed_.wait_until(lock, until.value_or(std::chrono::steady_clock::now() + kFlushLimit),
                             [this] { return !save_wanted_ && !save_running_; });
}

Result<void> McpStore::save_policy(const RoutingPolicyState& locked_policy) {
    if (policy_unread) return fail(*policy_unread);
    return save_routing_policy(data_dir, locked_policy);
}

// Tries again whatever could not be read at the start. Each file is handled under its own lock,
// one after the other, and its error is cleared only once the content is in place, which allows
// saving again. If a read fails again, the newer error text replaces the old one and the next call
// retries.
void McpStore::read_unread_files() {
    if (!files_unread_) return;
    bool still_unread = false;
    {
        auto locked = settings.lock();
        if (!locked.poisoned() && settings_unread) {
            LoadedSettings loaded = load_settings(data_dir);
            if (loaded.read_error) {
                settings_unread = std::move(loaded.read_error);
                still_unread = true;
            } else {
                // What was changed meanwhile was changed on the defaults and never saved: the
                // file's content is the user's.
                *locked = std::move(loaded.settings);
                settings_unread.reset();
            }
        }
    }
    {
        auto locked = routing_policy.lock();
        if (!locked.poisoned() && policy_unread) {
            LoadedRoutingPolicy loaded = load_routing_policy(data_dir);
            if (loaded.read_error) {
                policy_unread = std::move(loaded.read_error);
                still_unread = true;
            } else {
                *locked = std::move(loaded.policy);
                policy_unread.reset();
            }
        }
    }
    files_unread_ = still_unread;
}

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
    (void)create_private_directories(data_dir);  // a failure shows as files that are not there
    LoadedSettings settings = load_settings(data_dir);
    LoadedRoutingPolicy policy = load_routing_policy(data_dir);
    return std::make_shared<McpStore>(
        data_dir, std::move(settings.settings), std::move(policy.policy), ex,
        UnreadFiles{std::move(settings.read_error), std::move(policy.read_error)});
}

Result<McpContext> mcp_context(AppContext& app) {
    auto dir = app.data_dir();
    if (!dir) return std::move(dir).error();
    return McpContext{&app, std::move(*dir), app.state(), app.runtime().executor()};
}

// The first call loads the files; later ones get the same store. Since unread files are retried
// here under the settings and policy locks, the caller must hold neither.
std::shared_ptr<McpStore> mcp_store(const McpContext& context) {
    auto store = context.state->mcp_runtime.get_or_init(
        [&] { return load_mcp_state(context.data_dir, context.executor); });
    store->read_unread_files();
    return store;
}

}  // namespace kavro
