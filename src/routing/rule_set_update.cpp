// The refresh of the domestic rule sets: seeding from the installed copies, the once-a-day
// freshness rule, the downloads from primary then fallback sources, and the installation.
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <system_error>

#include "core/app_context.h"
#include "core/desktop_state.h"
#include "core/file_helpers.h"
#include "core/paths.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "routing/rule_set_files.h"
#include "routing/rule_sets.h"
#include "util/async.h"
#include "util/utf8.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

namespace messages {
constexpr std::string_view download_failed = "国内分流规则下载失败，请检查网络后重试。";
}  // namespace messages

constexpr std::string_view kUserAgent = "KAVRO/1.0 rule-updater";
constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::size_t kMaxRuleSetBytes = 52428800;

// Serialises whole updates of the rule files within the process (a forced update against the
// one a connect starts), so that the second finds the first one's files. The lock lives apart
// from any run time, so it outlasts them all.
AsyncMutex& rule_files_update_lock() {
    static asio::io_context home;
    static AsyncMutex lock(home.get_executor());
    return lock;
}

// Copies the installed copies over the rules folder's files. True when both were copied.
bool seed_rule_sets(const fs::path& seed_folder, const fs::path& rules_folder) {
    std::lock_guard lock(rule_files_install_mutex());
    bool complete = true;
    for (const RuleSetFile& row : kRuleSetFiles) {
        const fs::path source = seed_folder / row.name;
        const auto size = size_of(source);
        if (!size || *size < row.min_size) {
            complete = false;
            continue;
        }
        auto bytes = read_whole_file(source);
        if (!bytes || !replace_rule_file(rules_folder / row.name, *bytes)) complete = false;
    }
    return complete;
}

const MirroredSource& sources_of(const RuleSetFile& row) {
    return row.name == kGeositeFile ? endpoints().geosite_cn : endpoints().chnroutes;
}

enum class Fetch { passed, refused, cancelled };

// One source of one file: the body when it passes every check.
awaitable<Fetch> fetch_rule_file(HttpClient& client, const std::string& url, const RuleSetFile& row,
                                 std::string& body) {
    HttpRequest request;
    request.url = url;
    request.user_agent = std::string(kUserAgent);
    request.timeout = kRequestTimeout;
    request.max_body_bytes = kMaxRuleSetBytes;

    HttpResult result = co_await client.send(std::move(request));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Fetch::cancelled;
    if (!result)
        co_return result.error().kind == HttpErrorKind::cancelled ? Fetch::cancelled : Fetch::refused;
    HttpResponse& response = *result;
    if (!response.is_success() || response.body_error) co_return Fetch::refused;
    if (response.body.size() < row.min_size) co_return Fetch::refused;
    if (row.name == kChnroutesFile && !validate_chnroutes_text(utf8_lossy(response.body)))
        co_return Fetch::refused;
    body = std::move(response.body);
    co_return Fetch::passed;
}

// Installs both downloaded files or neither: both are written beside their targets first, and
// the first file is put back when the second cannot take its place.
Result<void> install_rule_sets(const fs::path& folder, const std::array<std::string, 2>& bodies) {
    std::lock_guard lock(rule_files_install_mutex());
    std::error_code ec;
    std::array<fs::path, 2> targets;
    std::array<fs::path, 2> downloads;
    for (std::size_t i = 0; i < 2; ++i) {
        targets[i] = folder / kRuleSetFiles[i].name;
        downloads[i] = targets[i];
        downloads[i] += ".download";
    }
    auto abandon = [&](const std::string& why) -> Result<void> {
        for (const auto& d : downloads) fs::remove(d, ec);
        return fail(why);
    };
    for (std::size_t i = 0; i < 2; ++i) {
        if (auto w = write_file_durably(downloads[i], bodies[i]); !w) return abandon(w.message());
    }

    fs::path kept = targets[0];
    kept += ".rollback";
    fs::remove(kept, ec);
    const bool had_first = fs::exists(fs::symlink_status(targets[0], ec));
    if (had_first) {
        fs::create_hard_link(targets[0], kept, ec);
        if (ec) fs::copy_file(targets[0], kept, fs::copy_options::overwrite_existing, ec);
        if (ec) return abandon(io_error_text(ec));
    }
    fs::rename(downloads[0], targets[0], ec);
    if (ec) {
        const std::string why = io_error_text(ec);
        fs::remove(kept, ec);
        return abandon(why);
    }
    fs::rename(downloads[1], targets[1], ec);
    if (ec) {
        const std::string why = io_error_text(ec);
        if (had_first)
            fs::rename(kept, targets[0], ec);
        else
            fs::remove(targets[0], ec);
        return abandon(why);
    }
    fs::remove(kept, ec);
    return ok();
}

// The rule files as a run finds them before any download: the folder seeded from the installed
// copies when it lacked a usable pair, and the manifest as it then reads.
struct RuleFilesFound {
    fs::path folder;
    fs::path data;
    std::optional<Json> manifest;
    bool ready = false;
};

Result<RuleFilesFound> find_rule_files(const AppContext& app) {
    auto folder = rules_dir();
    if (!folder) return std::move(folder).error();
    auto data = app_data_dir();
    if (!data) return std::move(data).error();
    RuleFilesFound found{std::move(*folder), std::move(*data), std::nullopt, false};
    found.manifest = read_rules_manifest(found.data);
    found.ready = rule_sets_present(found.folder);

    if (!found.ready) {
        if (auto seed_folder = resolve_resource_file(app, kRuleSetSeedFolder)) {
            if (seed_rule_sets(*seed_folder, found.folder)) {
                found.ready = rule_sets_present(found.folder);
                if (found.ready) (void)write_seeded_manifest(found.data);
            }
            if (auto again = read_rules_manifest(found.data)) found.manifest = std::move(again);
        }
    }
    return found;
}

bool manifest_is_fresh(const std::optional<Json>& manifest) {
    const Json updated_at = rules_manifest_updated_at(manifest);
    const auto now = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    return updated_at.is_string() && manifest_time_is_fresh(updated_at.get<std::string>(), now);
}

// What one run answers, and whether it tried the sources in vain.
struct UpdateOutcome {
    Result<Json> answer;
    bool failed = false;
};

awaitable<UpdateOutcome> run_update(AppContext& app, bool force) {
    auto update_guard = co_await rule_files_update_lock().lock();

    auto found = find_rule_files(app);
    if (!found) co_return UpdateOutcome{std::move(found).error(), true};
    if (!force && found->ready && manifest_is_fresh(found->manifest))
        co_return UpdateOutcome{
            Json{{"updatedAt", rules_manifest_updated_at(found->manifest)}, {"reusedCache", true}}};

    HttpClient& client = app.http();
    std::array<std::string, 2> bodies;
    bool complete = true;
    for (std::size_t i = 0; i < std::size(kRuleSetFiles) && complete; ++i) {
        const RuleSetFile& row = kRuleSetFiles[i];
        const MirroredSource& sources = sources_of(row);
        Fetch outcome = co_await fetch_rule_file(client, sources.primary, row, bodies[i]);
        if (outcome == Fetch::refused)
            outcome = co_await fetch_rule_file(client, sources.fallback, row, bodies[i]);
        // A dropped update must leave every file as it was.
        if (outcome == Fetch::cancelled)
            co_return UpdateOutcome{fail(std::string(messages::download_failed)), false};
        complete = outcome == Fetch::passed;
    }

    if (complete) {
        if (auto installed = install_rule_sets(found->folder, bodies); !installed)
            co_return UpdateOutcome{std::move(installed).error(), true};
        const std::string now = now_rfc3339();
        const Json downloaded{
            {"sources", Json::array({endpoints().geosite_cn.primary, endpoints().chnroutes.primary})},
            {"updatedAt", now}};
        if (auto written = write_rules_manifest(found->data, downloaded); !written)
            co_return UpdateOutcome{std::move(written).error(), true};
        co_return UpdateOutcome{Json{{"updatedAt", now}, {"reusedCache", false}}};
    }
    if (found->ready)
        co_return UpdateOutcome{
            Json{{"updatedAt", rules_manifest_updated_at(found->manifest)}, {"reusedCache", true}}, true};
    co_return UpdateOutcome{fail(std::string(messages::download_failed)), true};
}

bool failed_lately(DesktopState& state) {
    const auto failed_at = state.rule_set_refresh_failed_at.copy();
    return failed_at && *failed_at && std::chrono::steady_clock::now() - **failed_at < kRuleSetRetryPause;
}

awaitable<void> refresh_beside(AppContext& app) {
    (void)co_await refresh_rule_sets_remembered(app);
}

}  // namespace

awaitable<Result<Json>> update_rule_sets(AppContext& app, bool force) {
    co_return (co_await run_update(app, force)).answer;
}

awaitable<Result<Json>> refresh_rule_sets_remembered(AppContext& app) {
    UpdateOutcome outcome = co_await run_update(app, false);
    if (outcome.failed)
        app.state()->rule_set_refresh_failed_at.store(std::chrono::steady_clock::now());
    else
        app.state()->rule_set_refresh_failed_at.store(std::nullopt);
    co_return std::move(outcome.answer);
}

RuleSetRefresh refresh_rule_sets_for_connection(AppContext& app) {
    DesktopState& state = *app.state();
    if (failed_lately(state)) return RuleSetRefresh::none;
    auto found = find_rule_files(app);
    // Without a usable pair the caller waits; so it does for an answer that is only an error text.
    if (!found || !found->ready) return RuleSetRefresh::wait;
    if (manifest_is_fresh(found->manifest)) return RuleSetRefresh::none;
    (void)state.rule_set_refresh.start(refresh_beside(app));
    return RuleSetRefresh::beside;
}

awaitable<Result<Json>> update_rules(AppContext& app) {
    co_return co_await update_rule_sets(app, true);
}

}  // namespace kavro
