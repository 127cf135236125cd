// The engine configuration document (`EngineConfig`) that every connection, connection test and
// mobile export runs with, built afresh from a `NodeConfig`, the smart-split switch and the files
// of the data directory: ad-block settings and hosts lists, the custom routing policy, the
// preferred tunnel mode and the domestic rule sets. Nothing is written here; the caller writes or
// sends the document.
//
// The document holds `dns`, `experimental`, `inbounds`, `log`, `outbounds` and `route`, every
// object with its keys in ascending order. Its one inbound is the TUN inbound "tun-in"; the
// callers that run the engine another way swap it for one of the variants below.
#pragma once

#include <cstdint>
#include <filesystem>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;

// Reads the data directory's files and answers the document, or the first failure's message:
// "线路配置不完整，缺少代理出站。" for a `NodeConfig` without a usable proxy outbound, the sanitiser's
// refusal, "允许名单包含无效域名。" for a bad allowlist with ad blocking on, and with smart split
// the messages of the domestic suffix and CIDR lists. `app` only helps find installed resources.
// Missing or malformed optional files leave their feature out. Synchronous; keeps no state.
Result<Json> build_engine_config(const AppContext* app, const std::filesystem::path& data_dir,
                                 const Json& node_config, bool smart_split);

// The same over the application data directory (its message when it cannot be resolved).
Result<Json> build_engine_config_for_app(const AppContext& app, const Json& node_config, bool smart_split);

// ---- inbound variants, applied to a built document before the engine runs ----

// System-proxy mode: {"listen", "listen_port", "set_system_proxy": false, "tag": "mixed-in", "type": "mixed"}
// replaces every inbound.
void use_system_proxy_inbound(Json& config, std::uint16_t port);

// TUN mode: the local "mixed-probe-in" inbound through which the engine start checks the tunnel,
// appended after "tun-in" (only when `inbounds` is an array).
void add_tun_probe_inbound(Json& config, std::uint16_t port);

// Connection test: {"listen", "listen_port", "tag": "probe-in", "type": "mixed"} replaces every inbound.
void use_connection_test_inbound(Json& config, std::uint16_t port);

// Mobile export: the first inbound loses `interface_name` and `strict_route`, which only a
// desktop's tunnel understands (nothing happens when there is no such inbound object).
void remove_desktop_only_inbound_keys(Json& config);

}  // namespace kavro
