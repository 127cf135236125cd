// The download of the ad-block hosts list and its installation with the previous copy kept.
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <system_error>

#include "adblock/adblock_rules.h"
#include "adblock/adblock_store.h"
#include "core/app_context.h"
#include "core/file_helpers.h"
#include "core/paths.h"
#include "core/storage.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "util/async.h"
#include "util/fill_text.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

namespace messages {
constexpr std::string_view download_failed = "广告规则下载失败，继续使用现有规则。";
constexpr std::string_view save_failed = "保存广告规则失败：{}";
}  // namespace messages

constexpr std::string_view kUserAgent = "KAVRO/1.0 adblock-updater";
constexpr std::chrono::seconds kRequestTimeout{25};
constexpr std::size_t kMaxHostsBytes = 2000000;

// One update of the hosts files at a time in the process; it outlasts every run time.
AsyncMutex& hosts_update_lock() {
    // The mutex needs an executor, and this context is there to supply one. Statics are destroyed
    // in reverse order, so the lock goes before the context it refers to.
    static asio::io_context home;
    static AsyncMutex lock(home.get_executor());
    return lock;
}

// A missing or non-numeric length gives no verdict here; the size of the received body is tested
// later.
bool declares_too_much(const HttpResponse& response) {
    const auto length = response.header("content-length");
    if (!length) return false;
    std::uint64_t value = 0;
    for (char c : *length) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so value never passes 20000009 and a header of any length
        // cannot overflow it. A declared 2000000 is still accepted, 2000001 is not.
        if (value > kMaxHostsBytes) return true;
    }
    return false;
}

// A refusal lets the caller try the next address; a cancellation ends the whole update.
enum class Fetch { passed, refused, cancelled };

// Both out parameters count only when the result is passed: domains is set before the minimum is
// tested, so a refused list can leave its number there.
awaitable<Fetch> fetch_hosts_list(HttpClient& client, const std::string& url, std::string& body,
                                  std::size_t& domains) {
    HttpRequest request;
    request.url = url;
    request.user_agent = std::string(kUserAgent);
    request.timeout = kRequestTimeout;
    // A longer body is stopped as it arrives; nothing beyond the cap is ever held.
    request.max_body_bytes = kMaxHostsBytes;

    HttpResult result = co_await client.send(std::move(request));
    // Looked at before the result, so that a cancelled update stops even if a complete response
    // came back.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Fetch::cancelled;
    if (!result)
        co_return result.error().kind == HttpErrorKind::cancelled ? Fetch::cancelled : Fetch::refused;
    HttpResponse& response = *result;
    if (!response.is_success() || declares_too_much(response) || response.body_error)
        co_return Fetch::refused;
    if (response.body.size() > kMaxHostsBytes || !is_valid_utf8(response.body)) co_return Fetch::refused;
    domains = parse_hosts_domains(response.body).size();
    if (domains < kMinAdblockDomains) co_return Fetch::refused;
    body = std::move(response.body);
    co_return Fetch::passed;
}

}  // namespace

awaitable<Result<Json>> update_adblock_rules(AppContext& app) {
    // Held until the coroutine ends, over download and renames alike, because every update uses
    // the same three file names.
    auto update_guard = co_await hosts_update_lock().lock();

    HttpClient& client = app.http();
    std::string body;
    std::size_t domains = 0;
    bool passed = false;
    // The order of the addresses is their priority: the first list that passes is used and the
    // rest are not requested.
    for (const std::string& url : endpoints().hosts_list_urls) {
        const Fetch outcome = co_await fetch_hosts_list(client, url, body, domains);
        if (outcome == Fetch::cancelled) co_return fail(std::string(messages::download_failed));
        if (outcome == Fetch::passed) {
            passed = true;
            break;
        }
    }
    if (!passed) co_return fail(std::string(messages::download_failed));

    auto data = app_data_dir();
    if (!data) co_return std::move(data).error();
    const fs::path installed = *data / kAdblockHostsFile;
    const fs::path previous = *data / kAdblockHostsPrevious;
    const fs::path download = *data / kAdblockHostsDownload;

    // The new list is complete under its own name before the installed one is touched, so a failed
    // write leaves both existing lists as they were.
    if (auto w = write_file_durably(download, body); !w) co_return std::move(w).error();
    std::error_code ec;
    // Moving the installed list is its copy to ".previous" and its deletion in one step, so that
    // ".previous" is never seen half written.
    if (fs::exists(fs::symlink_status(installed, ec))) {
        // From here until the next rename there is no installed list; a reader in between falls
        // back to the previous copy.
        fs::rename(installed, previous, ec);
        if (ec) co_return fail(io_error_text(ec));
    }
    fs::rename(download, installed, ec);
    if (ec) {
        const std::string why = io_error_text(ec);
        // A copy rather than a rename, so the previous list stays in place too. Its own failure is
        // ignored, and the caller gets the reason the installation failed.
        std::error_code ignored;
        if (fs::exists(fs::symlink_status(previous, ignored)))
            fs::copy_file(previous, installed, fs::copy_options::overwrite_existing, ignored);
        co_return fail(fill_text(messages::save_failed, {why}));
    }
    co_return Json{{"ruleCount", domains}};
}

}  // namespace kavro
