// The ad-block settings ("adblock-settings.json") and hosts lists ("adblock-hosts.txt", its
// previous copy "adblock-hosts.previous", else the built-in list) of the data directory, and
// the page's commands over them. Nothing here reloads a running engine or emits an event.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;

inline constexpr std::string_view kAdblockSettingsFile = "adblock-settings.json";
inline constexpr std::string_view kAdblockHostsFile = "adblock-hosts.txt";
inline constexpr std::string_view kAdblockHostsPrevious = "adblock-hosts.previous";
inline constexpr std::string_view kAdblockHostsDownload = "adblock-hosts.download";

// The settings as saved, whatever their JSON type; {"allowlist": [], "enabled": false} when the
// file is missing or its content does not parse (it is then kept aside first). A failure of the data
// directory, or of the read itself (the system's text), is an error: the file is left as it is.
Result<Json> load_adblock_settings();
Result<Json> load_adblock_settings_in(const std::filesystem::path& data_dir);
// Ad blocking is on only when "enabled" is the JSON value true.
bool adblock_enabled(const Json& settings);
// The string elements of "allowlist" as they are; none when it is not an array.
std::vector<std::string> adblock_allowlist(const Json& settings);

// The hosts text in effect: the installed list, else its previous copy, each only when it is
// UTF-8 and yields at least 100 domains; else the built-in list.
Result<std::string> load_adblock_hosts();
std::string load_adblock_hosts_in(const std::filesystem::path& data_dir);
// The names the hosts text in effect blocks (`parse_hosts_domains`), chosen as above. Each list is
// parsed once and reused while its file is unchanged.
std::shared_ptr<const std::vector<std::string>> load_adblock_domains_in(
    const std::filesystem::path& data_dir);

// The page's commands.
Result<Json> get_adblock_settings();
Result<Json> set_adblock_settings(bool enabled, const std::vector<std::string>& allowlist);
boost::asio::awaitable<Result<Json>> update_adblock_rules(AppContext& app);

}  // namespace kavro
