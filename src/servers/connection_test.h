// The connection test (`test_connection`): can the internet be reached, and how fast? Through the
// running connection's engine when there is one, else through a temporary engine for the selected
// server on "probe.json", which the test starts, probes through and ends again.
//
// Holds `connect_lock` from start to answer. Changes nothing of the running connection; the only
// change to the shared state is the tear-down of a connection whose engine has already ended, as
// a disconnect does it (desktop proxy restored, fields cleared). The temporary engine never outlives the
// test, and "probe.json", which carries the server's credentials, is gone after every test (also after a
// failure before the engine started and when the test is cancelled); "probe.log" keeps the last temporary
// engine's output.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;

inline constexpr std::string_view kProbeDocument = "probe.json";
inline constexpr std::string_view kProbeLog = "probe.log";

// The arguments of `test_connection`, as the page sends them.
struct ConnectionTestRequest {
    std::string node_id;
    bool smart_split = false;
    std::optional<std::string> token;
    std::vector<Json> nodes;
    std::optional<std::string> chain_node_id;
};

// `ConnectionTestResult`: {"latencyMs", "message", "ok": true}, or one error text.
boost::asio::awaitable<Result<Json>> test_connection(AppContext& app, ConnectionTestRequest request);

}  // namespace kavro
