// The domestic rule sets of smart split: "geosite-cn.srs" and "chnroutes.txt" in the rules
// folder of the data directory (seeded from the installed copies, refreshed from the public
// sources at most once a day), the manifest "rules-manifest.json" in the data directory itself,
// and the built-in domestic domain-suffix list.
//
// Updates of the rule files are serialised in the process, and an update installs both files or
// neither. Nothing here reloads a running engine or emits an event.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;

inline constexpr std::string_view kRulesFolder = "rules";
inline constexpr std::string_view kRulesManifestFile = "rules-manifest.json";
inline constexpr std::string_view kGeositeFile = "geosite-cn.srs";
inline constexpr std::string_view kChnroutesFile = "chnroutes.txt";
inline constexpr std::string_view kRuleSetSeedFolder = "route-rules/sing-box";
inline constexpr std::string_view kChnroutesResource = "route-rules/sing-box/chnroutes.txt";
inline constexpr std::string_view kDomesticDomainsResource = "route-rules/domestic-domains.json";

// The two rule-set files, in the order they are processed.
struct RuleSetFile {
    std::string_view name;
    std::uint64_t min_size;
};
inline constexpr RuleSetFile kRuleSetFiles[] = {{kGeositeFile, 2048}, {kChnroutesFile, 1024}};

// The rules folder of the application data directory, created (0700) on every call; a link in its
// place is refused with the system's text, never written through.
Result<std::filesystem::path> rules_dir();

// Both files exist in the folder with at least their minimum sizes.
bool rule_sets_present(const std::filesystem::path& rules_folder);

// Seeds the rules folder when needed, then downloads both files unless the manifest is fresh
// (force: always). Answers {"updatedAt", "reusedCache"} or the failure text.
boost::asio::awaitable<Result<Json>> update_rule_sets(AppContext& app, bool force);

// How long a refresh that failed (no source answered, or the files could not be installed) keeps
// connects from trying again.
inline constexpr std::chrono::minutes kRuleSetRetryPause{15};

// What a connect with smart split does about the rule sets before its document is built.
enum class RuleSetRefresh {
    none,    // the pair is usable and fresh, or a refresh failed less than kRuleSetRetryPause ago
    beside,  // a usable pair is present: a refresh runs beside the caller (or already did), owned
             // by `DesktopState::rule_set_refresh`; a later document picks up what it installs
    wait,    // no usable pair: the caller waits for `refresh_rule_sets_remembered`
};
// Seeds the rules folder when it lacks a usable pair (no network) and decides as above.
RuleSetRefresh refresh_rule_sets_for_connection(AppContext& app);

// `update_rule_sets` without force, whose failure is remembered in
// `DesktopState::rule_set_refresh_failed_at` (and a success forgets it).
boost::asio::awaitable<Result<Json>> refresh_rule_sets_remembered(AppContext& app);

// The commands of the page. `get_rule_status` only creates the rules folder; `update_rules` is a
// forced update.
Result<Json> get_rule_status();
boost::asio::awaitable<Result<Json>> update_rules(AppContext& app);

// The considered lines of a rule list: each trimmed of Unicode white space, empty lines and
// lines beginning with "#" skipped.
std::vector<std::string_view> rule_text_lines(std::string_view text);

// True when every considered line is a canonical IPv4 block ("a.b.c.d/n", n up to 32) and there
// are at least 1,000 of them.
bool validate_chnroutes_text(std::string_view text);

// The "domainSuffix" strings of the built-in list, as written. The first list read is kept for
// the life of the process; a failure is not kept.
Result<std::vector<std::string>> domestic_domain_suffixes(const AppContext* app);

// The blocks of "chnroutes.txt" in the folder "rules" of `dir`, else of the installed copy (used
// in place). An installed file that fails validation is replaced from the installed copy.
Result<std::vector<std::string>> load_chnroutes_cidrs(const AppContext* app,
                                                      const std::filesystem::path& dir);

// Freshness of a manifest's "updatedAt" text at `now` (Unix seconds): an RFC 3339 time, else
// decimal Unix seconds, that lies at most 86,399 seconds in the past.
bool manifest_time_is_fresh(std::string_view updated_at, std::int64_t now);

}  // namespace kavro
