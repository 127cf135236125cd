// The one imported subscription, stored protected for the current user as "subscription.bin":
// {expireAt, nodes, traffic, updatedAt, url[, userinfoCheckedAt]} in compact JSON.
//
// Every writer of the file (save, removal, the refresh of the traffic and expiry figures) takes
// the same lock, and a refresh writes its figures back only when the file still holds the record
// it started from: a refresh can never undo a save or bring back a removed subscription.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;

inline constexpr std::string_view kSubscriptionFile = "subscription.bin";
inline constexpr std::size_t kMaxSubscriptionNodes = 500;
// A refresh of the figures is due at most once a day.
inline constexpr std::uint64_t kSubscriptionRefreshSeconds = 86400;

// The servers of a save as they are stored: 1 to 500 objects, each with 1 to 4 outbounds of which
// the "dns" and "direct" ones are dropped and the rest sanitised without detour permission; id,
// name and region cut to 96, 120 and 16 characters; proxyTag "proxy". Any refusal refuses the
// whole list with its text.
Result<Json> normalize_subscription_nodes(const Json& nodes);

// `SubscriptionView`: what the page is shown of a stored record (none: nothing stored).
// {configured, expireAt, host, nodes: [{id: "direct:"+id, name, region}], traffic, updatedAt, url}
Json subscription_summary(const std::optional<Json>& record);
// One entry of the view's `nodes`.
Json subscription_view_node(const Json& stored_node);

// The stored record (any JSON value); none when there is no data directory, no file, no
// readable protected file or no JSON in it.
std::optional<Json> load_subscription(const AppContext& app);
std::optional<Json> load_subscription_from_dir(const AppContext& app, const std::filesystem::path& dir);

// Validates and stores a new subscription, replacing any earlier one whole; nothing is written
// unless every server passes. Answers the view of the new record.
Result<Json> save_subscription(const AppContext& app, const std::string& url, const Json& nodes,
                               const std::optional<Json>& traffic, std::optional<std::uint64_t> expire_at);

// The traffic and expiry figures a download found (null where it found none).
struct SubscriptionFigures {
    Json traffic;
    Json expire_at;
};
// Downloads the subscription at the url and reads its figures; none when the download failed.
using SubscriptionFiguresDownload =
    std::function<boost::asio::awaitable<std::optional<SubscriptionFigures>>(std::string url)>;

// The program's own download of the figures (the guarded subscription download).
SubscriptionFiguresDownload subscription_figures_download(AppContext& app);

// True when the stored record lacks a figure, has a string url and was last refreshed at least a
// day before `now` (Unix seconds).
bool subscription_refresh_due(const Json& record, std::uint64_t now);

// The view of the stored subscription, after refreshing its figures when they are due. Never
// fails: an unreadable file, a failed download or a failed write-back shows what could be read.
boost::asio::awaitable<Json> get_subscription(AppContext& app, SubscriptionFiguresDownload download);

// True when a connection key names a server of the subscription (alone or in a chain).
bool connection_key_uses_subscription(std::string_view key);

// Deletes the stored subscription file (and records that an earlier edition's copy is forgone).
// The caller ends a connection through it first (`remove_subscription`).
Result<Json> forget_subscription_file(const AppContext& app);

}  // namespace kavro
