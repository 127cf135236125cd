// The preferred tunnel mode, "tun" (the default) or "proxy", kept in "tunnel-mode.json" of the
// application data directory. Only a preference: changing it never touches a running engine; the
// next connect reads it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;

inline constexpr std::string_view kTunnelModeFile = "tunnel-mode.json";

// "tun" or "proxy" from the file in the application data directory; "tun" for anything else,
// also when the directory cannot be resolved. Never fails.
std::string preferred_tunnel_mode(const AppContext& app);
std::string preferred_tunnel_mode_in_dir(const std::filesystem::path& dir);

// The preference a file's text stands for.
std::string tunnel_mode_from_text(std::string_view text);

// `TunnelModeState`: {activeMode, [ok,] platform, preferredMode, tunHelperInstalled}.
Json tunnel_mode_state(const std::string& preferred, const std::optional<std::string>& active, bool with_ok,
                       bool tun_helper);

// The commands. `set_tunnel_mode` checks its argument before it waits for `connect_lock`.
Result<Json> get_tunnel_mode(AppContext& app);
boost::asio::awaitable<Result<Json>> set_tunnel_mode(AppContext& app, std::string mode);

}  // namespace kavro
