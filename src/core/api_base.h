// The base address of the account service, and which addresses may receive the session token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavro {

class AppContext;

inline constexpr std::string_view kAppConfigFile = "app-config.json";
// The built-in configuration, in the same form as an installed "app-config.json".
inline constexpr std::string_view kBuiltInAppConfig =
    "{\"apiBaseUrl\": \"https://api.dorvane.com/tiko-api\"}\n";
// Only when even the built-in configuration yields nothing.
inline constexpr std::string_view kLocalDevelopmentApi = "http://127.0.0.1:4310";

// "apiBaseUrl" of "app-config.json" (resource directory, then beside the executable), else the
// built-in address, without trailing "/". An address that would carry the session token in the
// clear (anything but https, or http to this machine) is not taken. Never fails.
std::string api_base_url(const AppContext* app);

// The same rule over the text of a configuration file (none: no file could be read).
std::string api_base_url_from(const std::optional<std::string>& config_text);

// True for https addresses, and for http addresses of this machine's loopback (local development
// and tests): the only places a request that carries the session token may go.
bool may_carry_session_token(std::string_view url);

}  // namespace kavro
