// `NodeConfig`: the server, or chained pair of servers, that an engine document is built from.
// Only two members matter: `outbounds` and `proxyTag` (the tag of the outbound that carries the
// proxied traffic). Everything else a server record carries is ignored here.
#pragma once

#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

// `proxyTag` when it is a string, else "proxy".
std::string node_proxy_tag(const Json& node_config);

// A copy (not sanitised) of the first element of `outbounds` that is an object whose `tag` is a
// string equal to the proxy tag; "链式代理线路缺少可用的代理出站。" when there is none.
Result<Json> find_proxy_outbound(const Json& node_config);

// Whether the `NodeConfig` names its proxy outbound: an object whose `outbounds` array holds an
// object tagged with the proxy tag (byte for byte).
bool has_proxy_outbound(const Json& node_config);

// Tags that keep one server's outbounds apart in a document, where the engine refuses two equal
// tags. `wanted[i]` is the tag outbound i would carry and `carried[i]` whether it came with
// exactly that tag (the sanitiser renames the others). Of the outbounds that want one tag, the
// first that came with it keeps it, else the first of them: the proxy tag, the route's final
// outbound and a detour then still name the outbound the server meant. Each other one gets its
// tag followed by "-2", "-3", ..., the first that no outbound wants or has been given.
std::vector<std::string> unique_outbound_tags(const std::vector<std::string>& wanted,
                                              const std::vector<bool>& carried);

// Outbounds that an engine document supplies itself and never takes from a server: an object
// tagged "dns-out" or "direct", or of type "dns" or "direct" (exact comparisons).
bool is_document_owned_outbound(const Json& outbound);

}  // namespace kavro
