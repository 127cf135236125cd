// Server records ("nodes") and their lookup by id.
//
// A server is a JSON object that travels as it came (`ServerNode`): `id`, `name`, `region`,
// `proxyTag`, `outbounds` and whatever else the source put in it. An id that begins with
// "direct:" names a server of the stored subscription (stored there without the prefix); every
// other id names a server of the user's account.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;

inline constexpr std::string_view kSubscriptionIdPrefix = "direct:";

// Byte-exact, case-sensitive prefix test.
bool is_subscription_id(std::string_view id);

// The one id of a stored subscription server, wherever it is named (the page, the commands, the
// agents): "direct:" followed by its stored id (nothing when it has no string id), whatever that
// stored id begins with.
std::string subscription_node_id(const Json& stored_node);

// The server of a stored subscription record whose "direct:"-prefixed id equals `id`, as stored
// (unprefixed id). "订阅线路不存在，请重新导入订阅链接。" when there is no record or no match.
Result<Json> find_subscription_node(const std::optional<Json>& record, std::string_view id);

// The account server with this id from the page's list; the list's first server when none
// matches. Needs a non-empty token (only tested, never sent) and a non-empty list.
Result<Json> find_account_node(std::string_view id, const std::optional<std::string>& token,
                               const std::vector<Json>& nodes);

// The server a connection, test, probe, export or chain asks for: a copy of the stored
// subscription server for a "direct:" id, under that id (token and list play no part), else the
// account server from the page's list. Reads nothing but "subscription.bin".
Result<Json> resolve_node(const AppContext& app, std::string_view id, const std::optional<std::string>& token,
                          const std::vector<Json>& nodes);

// The five members shown to agents: {id, name, protocol, region, source}.
Json node_summary(const Json& node, std::string_view source);
// `node_summary` with the source "account" for each server, in list order.
Json summarize_account_nodes(const std::vector<Json>& nodes);

// The stored subscription's servers as listed beside the account's: each under
// `subscription_node_id`.
std::vector<Json> listed_subscription_nodes(const std::optional<Json>& record);

}  // namespace kavro
