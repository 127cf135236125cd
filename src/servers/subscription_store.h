// The one imported subscription, stored protected for the current user as "subscription.bin":
// {expireAt, nodes, traffic, updatedAt, url[, userinfoCheckedAt]} in compact JSON.
#pragma once

#include <optional>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

inline constexpr std::size_t kMaxSubscriptionNodes = 500;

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

}  // namespace kavro
