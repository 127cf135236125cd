/*
 * Keeps the imported subscription as one JSON record in a protected file and gives the page a
 * reduced view of it. A save normalises the servers, writes the whole record and returns its
 * summary. A read returns the same summary, but first downloads the traffic and expiry figures
 * again when one is missing and the last check is old enough. Saving, refreshing and forgetting
 * share one mutex for their file work. The download runs outside that lock, so a refresh compares
 * the file with what it started from before writing.
 */
#include "servers/subscription_store.h"

#include <mutex>
#include <string>

#include "core/app_context.h"
#include "core/desktop_state.h"
#include "core/file_helpers.h"
#include "core/storage.h"
#include "engine/outbound_sanitizer.h"
#include "net/url.h"
#include "servers/server_node.h"
#include "servers/subscription_download.h"

namespace kavro {

namespace {

namespace messages {
constexpr const char* kBadNodeCount = "订阅线路数量无效。";
constexpr const char* kIncompleteNode = "订阅线路配置不完整。";
constexpr const char* kNoProxyLeft = "订阅中包含缺少有效代理服务器的线路。";
}  // namespace messages

namespace fs = std::filesystem;

// Counted on the list as it arrives, before DNS and direct entries are dropped: three proxies plus
// "dns" and "direct" make five and are refused.
constexpr std::size_t kMaxOutbounds = 4;
// The three text limits shorten a longer value; they do not reject the server.
constexpr std::size_t kMaxIdChars = 96;
constexpr std::size_t kMaxNameChars = 120;
constexpr std::size_t kMaxRegionChars = 16;

// Either the type or the tag is enough to match. A value that is not an object gives false, so it
// is not skipped silently but goes on to `sanitize_outbound`.
bool is_dns_or_direct(const Json& outbound) {
    if (!outbound.is_object()) return false;
    const auto type = get_string(outbound, "type");
    const auto tag = get_string(outbound, "tag");
    return type == "dns" || type == "direct" || tag == "dns-out" || tag == "direct";
}

// Builds a new object from five known members, so anything else the source put into the server is
// not stored. The first outbound that fails sanitising fails the whole server.
Result<Json> normalize_node(const Json& node) {
    if (!node.is_object()) return fail(messages::kIncompleteNode);
    const auto outbounds = node.find("outbounds");
    if (outbounds == node.end() || !outbounds->is_array() || outbounds->empty() ||
        outbounds->size() > kMaxOutbounds) {
        return fail(messages::kIncompleteNode);
    }
    Json kept = Json::array();
    for (const auto& outbound : *outbounds) {
        if (is_dns_or_direct(outbound)) continue;
        auto clean = sanitize_outbound(outbound, false);
        if (!clean) return std::move(clean).error();
        kept.push_back(std::move(*clean));
    }
    // Reached with nothing kept when every outbound was DNS or direct; such a server has no proxy
    // to connect through.
    if (kept.empty()) return fail(messages::kNoProxyLeft);
    return Json{{"id", cut_to_characters(get_string(node, "id").value_or("node"), kMaxIdChars)},
                {"name", cut_to_characters(get_string(node, "name").value_or("Node"), kMaxNameChars)},
                {"region", cut_to_characters(get_string(node, "region").value_or(""), kMaxRegionChars)},
                {"proxyTag", "proxy"},
                {"outbounds", std::move(kept)}};
}

Json member_or_null(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    return it == record.end() ? Json(nullptr) : *it;
}

// Gives an empty string for a null or unparsable URL, so `host` in the summary is a string in
// every case.
std::string url_host(const Json& url) {
    if (!url.is_string()) return "";
    auto parsed = parse_url(url.get_ref<const std::string&>());
    return parsed ? parsed->host() : std::string();
}

// Serialises every writer of "subscription.bin" in this process. Held only around file work,
// never across a wait.
std::mutex& subscription_writers() {
    static std::mutex writers;
    return writers;
}

// Missing content and invalid JSON both come out as no record. Valid JSON of another shape, such
// as `[]`, does come through, which is why callers test `is_object` before using members.
std::optional<Json> parse_record(const std::optional<std::string>& plain) {
    // A byte-order mark is not JSON, although the JSON reader would skip it.
    if (!plain || plain->starts_with("\xEF\xBB\xBF")) return std::nullopt;
    auto record = parse_json(*plain);
    if (!record) return std::nullopt;
    return std::move(*record);
}

// Takes no lock itself: the callers already hold `subscription_writers`, and locking that
// non-recursive mutex again here would be an error.
Result<void> write_record(const AppContext& app, const fs::path& dir, const Json& record) {
    auto storage = app.protected_storage();
    if (!storage) return std::move(storage).error();
    auto text = try_dump(record);
    if (!text) return std::move(text).error();
    return write_protected_file(*storage, dir / kSubscriptionFile, *text);
}

// An absent, negative or non-integer value counts as 0, which for a check time means "never
// checked".
std::uint64_t unsigned_member_or_zero(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

bool absent_or_null(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    return it == record.end() || it->is_null();
}

// Stores the refreshed figures only when the file still holds `loaded`, the plain bytes the
// refresh started from; a save or removal in between wins. True when written.
bool write_back_figures(const AppContext& app, const std::string& loaded, const Json& refreshed) {
    auto dir = app.data_dir();
    auto storage = app.protected_storage();
    if (!dir || !storage) return false;
    std::lock_guard writers(subscription_writers());
    // Read and compared under the same lock as the write, so no other writer of this process can
    // slip in between. A file that is gone also differs from `loaded`.
    if (read_protected_file(*storage, *dir / kSubscriptionFile) != loaded) return false;
    return write_record(app, *dir, refreshed).has_value();
}

}  // namespace

// Leaves the outbounds out, so the summary carries no connection settings of a server.
Json subscription_view_node(const Json& stored_node) {
    return Json{{"id", subscription_node_id(stored_node)},
                {"name", get_string(stored_node, "name").value_or("线路")},
                {"region", get_string(stored_node, "region").value_or("")}};
}

// `configured` is true for any record that parsed, even one that is not an object; the other
// members then keep their empty defaults.
Json subscription_summary(const std::optional<Json>& record) {
    Json view{{"configured", record.has_value()},
              {"expireAt", nullptr},
              {"host", ""},
              {"nodes", Json::array()},
              {"traffic", nullptr},
              {"updatedAt", nullptr},
              {"url", nullptr}};
    if (!record || !record->is_object()) return view;
    view["expireAt"] = member_or_null(*record, "expireAt");
    view["traffic"] = member_or_null(*record, "traffic");
    view["updatedAt"] = member_or_null(*record, "updatedAt");
    view["url"] = member_or_null(*record, "url");
    view["host"] = url_host(view["url"]);
    if (const auto nodes = record->find("nodes"); nodes != record->end() && nodes->is_array()) {
        for (const auto& node : *nodes) view["nodes"].push_back(subscription_view_node(node));
    }
    return view;
}

// All or nothing: one unusable server fails the whole list, and an empty list is an error too. The
// order is kept.
Result<Json> normalize_subscription_nodes(const Json& nodes) {
    if (!nodes.is_array() || nodes.empty() || nodes.size() > kMaxSubscriptionNodes) {
        return fail(messages::kBadNodeCount);
    }
    Json out = Json::array();
    for (const auto& node : nodes) {
        auto stored = normalize_node(node);
        if (!stored) return std::move(stored).error();
        out.push_back(std::move(*stored));
    }
    return out;
}

}  // namespace kavro

namespace kavro {

std::optional<Json> load_subscription(const AppContext& app) {
    return parse_record(read_data_file_protected(app, kSubscriptionFile));
}

std::optional<Json> load_subscription_from_dir(const AppContext& app, const fs::path& dir) {
    auto storage = app.protected_storage();
    if (!storage) return std::nullopt;
    return parse_record(
        read_protected_file_with_migration(*storage, app.legacy_dir(), dir, kSubscriptionFile));
}

Result<Json> save_subscription(const AppContext& app, const std::string& url, const Json& nodes,
                               const std::optional<Json>& traffic, std::optional<std::uint64_t> expire_at) {
    // Done before the file is touched, so a refused list leaves the earlier subscription in place.
    auto stored_nodes = normalize_subscription_nodes(nodes);
    if (!stored_nodes) return std::move(stored_nodes).error();
    // Replaces the record whole and without `userinfoCheckedAt`, so a new import that lacks a
    // figure counts as never checked.
    const Json record{{"url", url},
                      {"updatedAt", now_rfc3339()},
                      {"nodes", std::move(*stored_nodes)},
                      {"traffic", traffic.value_or(nullptr)},
                      {"expireAt", expire_at ? Json(*expire_at) : Json(nullptr)}};
    auto dir = app.data_dir();
    if (!dir) return std::move(dir).error();
    {
        std::lock_guard writers(subscription_writers());
        if (auto written = write_record(app, *dir, record); !written) return std::move(written).error();
    }
    return subscription_summary(record);
}

// The returned callable refers to `app` and must outlive the awaitable it returns, because a
// coroutine lambda reads its captures from the closure. A failed download yields nothing, without
// the reason.
SubscriptionFiguresDownload subscription_figures_download(AppContext& app) {
    return [&app](std::string url) -> boost::asio::awaitable<std::optional<SubscriptionFigures>> {
        auto fetched = co_await download_subscription(app.http(), std::move(url), subscription_address_rules(app));
        if (!fetched) co_return std::nullopt;
        co_return SubscriptionFigures{fetched->traffic ? fetched->traffic->to_json() : Json(nullptr),
                                      fetched->expire_at ? Json(*fetched->expire_at) : Json(nullptr)};
    };
}

// One missing figure is enough; with both present no refresh is ever due. A check time ahead of
// `now`, say checked 1000 and now 900, counts as 0 seconds elapsed instead of wrapping round to a
// huge unsigned number.
bool subscription_refresh_due(const Json& record, std::uint64_t now) {
    if (!record.is_object()) return false;
    if (!absent_or_null(record, "traffic") && !absent_or_null(record, "expireAt")) return false;
    const std::uint64_t checked = unsigned_member_or_zero(record, "userinfoCheckedAt");
    const std::uint64_t since = now > checked ? now - checked : 0;
    return since >= kSubscriptionRefreshSeconds && get_string(record, "url").has_value();
}

// `download` is taken by value so that it lives in the coroutine frame until the await ends.
boost::asio::awaitable<Json> get_subscription(AppContext& app, SubscriptionFiguresDownload download) {
    // The plain text is kept beside the parsed record because `write_back_figures` needs it to
    // recognise an unchanged file.
    const std::optional<std::string> plain = read_data_file_protected(app, kSubscriptionFile);
    std::optional<Json> record = parse_record(plain);
    const std::uint64_t now = unix_now_seconds();
    if (!record || !subscription_refresh_due(*record, now)) co_return subscription_summary(record);

    auto figures = co_await download(get_string(*record, "url").value_or(""));
    // Nothing is written after a failed download, not even the check time, so the next call tries
    // again.
    if (!figures) co_return subscription_summary(record);
    (*record)["traffic"] = figures->traffic;
    (*record)["expireAt"] = figures->expire_at;
    (*record)["userinfoCheckedAt"] = now;
    if (!write_back_figures(app, *plain, *record)) {
        // Saved over or removed while the download ran: show what is stored now.
        co_return subscription_summary(load_subscription(app));
    }
    co_return subscription_summary(record);
}

// Matches the prefix at the start of the key or right after a '|': "direct:a" and "x|direct:a"
// match, "xdirect:a" does not.
bool connection_key_uses_subscription(std::string_view key) {
    return key.starts_with(kSubscriptionIdPrefix) ||
           key.find(std::string("|") + std::string(kSubscriptionIdPrefix)) != std::string_view::npos;
}

Result<Json> forget_subscription_file(const AppContext& app) {
    auto dir = app.data_dir();
    if (!dir) return std::move(dir).error();
    std::lock_guard writers(subscription_writers());
    // Recorded first: a copy an earlier edition left behind must not bring the subscription back.
    if (auto recorded = forgo_legacy_copy(*dir, kSubscriptionFile); !recorded) {
        const auto legacy = app.legacy_dir();
        std::error_code ec;
        // Failing to record matters only while the legacy file exists; without one nothing could
        // come back, and the removal goes on.
        if (legacy && fs::exists(*legacy / kSubscriptionFile, ec)) return std::move(recorded).error();
    }
    const fs::path file = *dir / kSubscriptionFile;
    std::error_code ec;
    if (!fs::exists(file, ec)) return Json{{"ok", true}};
    // `remove` returns false without an error when the file has vanished since the check above;
    // that still counts as removed.
    if (!fs::remove(file, ec) && ec) return fail(io_error_text(ec));
    return Json{{"ok", true}};
}

}  // namespace kavro
