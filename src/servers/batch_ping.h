// The batch latency test (`ping_nodes`): many servers measured with one temporary engine. Every
// server's outbounds go into one document under a prefix of their own, each server gets a local
// mixed inbound routed to it, the engine runs on "probe-batch-N.json", and the servers are probed
// through their inbounds, at most 32 at a time (servers/latency_probe.h). Each outbound of a
// server carries a tag of its own. The engine checks the document before it runs it: a server
// whose outbounds it refuses is given up alone, and the engine runs without it.
//
// Every server of the call gets exactly one "node-ping-progress" event before the answer: those
// given up during preparation at once, the others when their probe ends (or all at once when the
// engine ended before probing). The batch takes no connection lock and never touches the
// connection's engine. Its engine, document and log exist only while it runs: they are removed
// on every way out, also after a failure before the engine started and when the call is
// cancelled. Several batches may run at once; each has its own engine, ports and files.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;

// At most this many servers are probed at the same time.
inline constexpr std::size_t kBatchProbePermits = 32;

// The arguments of `ping_nodes`, as the page sends them.
struct PingRequest {
    std::vector<std::string> node_ids;
    std::optional<std::string> token;
    std::vector<Json> nodes;
    std::optional<std::string> chain_node_id;
    std::string run_id;
};

// `PingResults`: {"results": {id: latency in ms (at least 1) or null}}, or the batch's failure
// text (data directory, document, engine file, log file, "无法启动批量测速核心：…").
boost::asio::awaitable<Result<Json>> ping_nodes(AppContext& app, PingRequest request);

// Adds the string "tag" of every object of `outbounds` to `tags`, except "direct" and "dns-out".
void collect_outbound_tags(const Json& outbounds, std::set<std::string>& tags);

// The document's names for server `index`: "n{index}_" and "in_{index}".
std::string batch_outbound_prefix(std::size_t index);
std::string batch_inbound_tag(std::size_t index);

// "probe-batch-{n}.json" and "probe-batch-{n}.log".
std::string batch_config_name(std::uint64_t number);
std::string batch_log_name(std::uint64_t number);

}  // namespace kavro
