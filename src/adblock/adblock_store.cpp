#include "adblock/adblock_store.h"

#include <system_error>

#include "adblock/adblock_rules.h"
#include "core/file_helpers.h"
#include "core/file_memo.h"
#include "core/paths.h"
#include "core/storage.h"
#include "platform/files.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

Json default_settings() {
    return Json{{"allowlist", Json::array()}, {"enabled", false}};
}

// A hosts file counts when it reads as UTF-8 text and yields enough domains.
std::optional<std::string> usable_hosts(const fs::path& file) {
    auto text = read_whole_file(file);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    if (parse_hosts_domains(*text).size() < kMinAdblockDomains) return std::nullopt;
    return std::move(*text);
}

using Domains = std::vector<std::string>;

// The names of a downloaded list that counts (as `usable_hosts`); none otherwise.
std::shared_ptr<const Domains> usable_hosts_domains(const fs::path& file) {
    static FileMemo<Domains> memo;
    return memo.get(file, [](const fs::path& f) -> std::shared_ptr<const Domains> {
        auto text = read_whole_file(f);
        if (!text || !is_valid_utf8(*text)) return nullptr;
        auto domains = std::make_shared<const Domains>(parse_hosts_domains(*text));
        if (domains->size() < kMinAdblockDomains) return nullptr;
        return domains;
    });
}

}  // namespace

Result<Json> load_adblock_settings_in(const fs::path& data_dir) {
    const fs::path file = data_dir / kAdblockSettingsFile;
    FileRead read = read_settings_file(file);
    switch (read.outcome) {
        case FileRead::Outcome::missing:
            return default_settings();
        case FileRead::Outcome::failed:
            return fail(std::move(read.error));
        case FileRead::Outcome::read:
            if (auto parsed = parse_json(read.bytes)) return std::move(*parsed);
            break;
        case FileRead::Outcome::too_large:
            break;
    }
    // As with the other settings files: the next save must not destroy what it may still hold.
    keep_unreadable_file(file);
    return default_settings();
}

Result<Json> load_adblock_settings() {
    auto data = app_data_dir();
    if (!data) return std::move(data).error();
    return load_adblock_settings_in(*data);
}

bool adblock_enabled(const Json& settings) {
    return get_bool(settings, "enabled").value_or(false);
}

std::vector<std::string> adblock_allowlist(const Json& settings) {
    std::vector<std::string> out;
    if (!settings.is_object()) return out;
    auto it = settings.find("allowlist");
    if (it == settings.end() || !it->is_array()) return out;
    for (const auto& entry : *it)
        if (entry.is_string()) out.push_back(entry.get<std::string>());
    return out;
}

std::string load_adblock_hosts_in(const fs::path& data_dir) {
    for (std::string_view name : {kAdblockHostsFile, kAdblockHostsPrevious}) {
        if (auto text = usable_hosts(data_dir / name)) return std::move(*text);
    }
    return std::string(builtin_adblock_hosts());
}

std::shared_ptr<const Domains> load_adblock_domains_in(const fs::path& data_dir) {
    for (std::string_view name : {kAdblockHostsFile, kAdblockHostsPrevious}) {
        if (auto domains = usable_hosts_domains(data_dir / name)) return domains;
    }
    static const auto builtin = std::make_shared<const Domains>(parse_hosts_domains(builtin_adblock_hosts()));
    return builtin;
}

Result<std::string> load_adblock_hosts() {
    auto data = app_data_dir();
    if (!data) return std::move(data).error();
    return load_adblock_hosts_in(*data);
}

Result<Json> get_adblock_settings() {
    auto settings = load_adblock_settings();
    if (!settings) return std::move(settings).error();
    Json allowlist = Json::array();
    if (settings->is_object()) {
        auto it = settings->find("allowlist");
        if (it != settings->end() && it->is_array()) allowlist = *it;
    }
    auto hosts = load_adblock_hosts();
    if (!hosts) return std::move(hosts).error();
    return Json{{"allowlist", std::move(allowlist)},
                {"enabled", adblock_enabled(*settings)},
                {"ruleCount", parse_hosts_domains(*hosts).size()}};
}

Result<Json> set_adblock_settings(bool enabled, const std::vector<std::string>& allowlist) {
    const std::vector<std::string> normalised = normalize_allowlist(allowlist);
    auto hosts = load_adblock_hosts();
    if (!hosts) return std::move(hosts).error();
    // The rule is built as a check only, also when blocking is off, so that a saved allowlist is
    // always one the engine configuration can use.
    if (auto rule = build_adblock_dns_rule(*hosts, normalised); !rule) return std::move(rule).error();
    auto data = app_data_dir();
    if (!data) return std::move(data).error();
    // The saved file is read first: one the system cannot read now may hold the user's allowlist,
    // and is not replaced before it has been read (content that does not parse is kept aside).
    if (auto current = load_adblock_settings_in(*data); !current) return std::move(current).error();

    // Written whole through a temporary file: the same bytes, and never half a file.
    const fs::path target = *data / kAdblockSettingsFile;
    if (auto w = replace_file_atomically(target,
                                         dump_compact(Json{{"allowlist", normalised}, {"enabled", enabled}}));
        !w)
        return std::move(w).error();
    return Json{{"ok", true}};
}

}  // namespace kavro
