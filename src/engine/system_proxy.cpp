#include "engine/system_proxy.h"

#include <system_error>

#include "core/app_context.h"
#include "platform/files.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

// ---- messages ----
constexpr std::string_view kCannotConfigure = "无法配置 Windows 系统代理：";
constexpr std::string_view kConfigureFailed = "配置 Windows 系统代理失败。";

constexpr std::string_view kLoopbackHost = "127.0.0.1";

// The bypass list "localhost;127.*;10.*;192.168.*;<local>" in the desktop's terms. "<local>"
// (names without a dot) has no counterpart in GNOME's list and is left out.
const std::vector<std::string>& bypass_hosts() {
    static const std::vector<std::string> hosts{"localhost", "127.0.0.0/8", "10.0.0.0/8", "192.168.0.0/16"};
    return hosts;
}

bool something_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Writes the backup without ever replacing one: the text goes to a temporary file first, which is
// then linked under the final name (refused when that name exists) so that no reader, and no
// crash, ever meets half a backup.
Result<void> write_backup_once(const fs::path& backup, const std::string& text) {
    auto tmp = write_unique_temporary(backup, text);
    if (!tmp) return std::move(tmp).error();
    std::error_code ec;
    fs::create_hard_link(*tmp, backup, ec);
    std::error_code ignored;
    fs::remove(*tmp, ignored);
    if (ec) return fail(ec.message());
    return ok();
}

// Sets every value, going on past a failed step; true when every step succeeded.
bool apply_all(DesktopProxySettings& settings, const DesktopProxyValues& v) {
    bool all = true;
    all = static_cast<bool>(settings.set_mode(v.mode)) && all;
    all = static_cast<bool>(settings.set_http(v.http_host, v.http_port)) && all;
    all = static_cast<bool>(settings.set_https(v.https_host, v.https_port)) && all;
    all = static_cast<bool>(settings.set_ignore_hosts(v.ignore_hosts)) && all;
    settings.sync();
    return all;
}

// Sets the values in order and stops at the first refusal.
Result<void> apply_in_order(DesktopProxySettings& settings, const DesktopProxyValues& v) {
    auto result = [&]() -> Result<void> {
        KAVRO_TRY_VOID(settings.set_mode(v.mode));
        KAVRO_TRY_VOID(settings.set_http(v.http_host, v.http_port));
        KAVRO_TRY_VOID(settings.set_https(v.https_host, v.https_port));
        return settings.set_ignore_hosts(v.ignore_hosts);
    }();
    settings.sync();
    return result;
}

void restore_from(DesktopProxySettings& settings, const fs::path& backup) {
    auto text = read_whole_file(backup);
    // A backup that cannot be read now may be readable later; nothing is changed meanwhile.
    if (!text) return;
    if (!apply_all(settings, parse_backup(*text))) return;
    std::error_code ignored;
    fs::remove(backup, ignored);
}

std::string text_member(const Json& o, const char* key) {
    return get_string(o, key).value_or("");
}

std::int32_t port_member(const Json& o, const char* key) {
    auto v = get_int(o, key);
    if (!v || *v < 0 || *v > 65535) return 0;
    return static_cast<std::int32_t>(*v);
}

}  // namespace

DesktopProxyValues system_proxy_values(std::uint16_t port) {
    DesktopProxyValues v;
    v.mode = "manual";
    v.http_host = kLoopbackHost;
    v.http_port = port;
    v.https_host = kLoopbackHost;
    v.https_port = port;
    v.ignore_hosts = bypass_hosts();
    return v;
}

std::string backup_text(const DesktopProxyValues& v) {
    Json doc{{"mode", v.mode},
             {"http", {{"host", v.http_host}, {"port", v.http_port}}},
             {"https", {{"host", v.https_host}, {"port", v.https_port}}},
             {"ignore-hosts", v.ignore_hosts}};
    return dump_compact(doc);
}

DesktopProxyValues parse_backup(std::string_view text) {
    DesktopProxyValues v;
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return v;
    const Json& doc = *parsed;
    auto mode = get_string(doc, "mode");
    if (mode && (*mode == "none" || *mode == "manual" || *mode == "auto")) v.mode = *mode;
    if (auto it = doc.find("http"); it != doc.end() && it->is_object()) {
        v.http_host = text_member(*it, "host");
        v.http_port = port_member(*it, "port");
    }
    if (auto it = doc.find("https"); it != doc.end() && it->is_object()) {
        v.https_host = text_member(*it, "host");
        v.https_port = port_member(*it, "port");
    }
    if (auto it = doc.find("ignore-hosts"); it != doc.end() && it->is_array()) {
        for (const auto& h : *it)
            if (h.is_string()) v.ignore_hosts.push_back(h.get<std::string>());
    }
    return v;
}

Result<void> enable_system_proxy_with(DesktopProxySettings& settings, const fs::path& dir,
                                      std::uint16_t port) {
    fs::path backup = dir / kSystemProxyBackupFile;
    if (!something_at(backup)) {
        if (!write_backup_once(backup, backup_text(settings.read())))
            return fail(std::string(kConfigureFailed));
    }
    if (!apply_in_order(settings, system_proxy_values(port))) {
        // Nothing of a failed switch may stay behind: the user's values come back now, not at the
        // next restore.
        restore_from(settings, backup);
        return fail(std::string(kConfigureFailed));
    }
    return ok();
}

void restore_system_proxy_with(DesktopProxySettings& settings, const fs::path& dir) {
    fs::path backup = dir / kSystemProxyBackupFile;
    if (!something_at(backup)) return;
    restore_from(settings, backup);
}

Result<void> enable_system_proxy_in_dir(const fs::path& dir, std::uint16_t port) {
    auto settings = DesktopProxySettings::open();
    if (!settings) return fail(std::string(kCannotConfigure) + settings.message());
    return enable_system_proxy_with(**settings, dir, port);
}

void restore_system_proxy_in_dir(const fs::path& dir) {
    if (!something_at(dir / kSystemProxyBackupFile)) return;
    auto settings = DesktopProxySettings::open();
    if (!settings) return;
    restore_system_proxy_with(**settings, dir);
}

Result<void> enable_system_proxy(const AppContext* app, const fs::path& dir, std::uint16_t port) {
    if (!app) return enable_system_proxy_in_dir(dir, port);
    auto data = app->data_dir();
    if (!data) return std::move(data).error();
    return enable_system_proxy_in_dir(*data, port);
}

void restore_system_proxy(const AppContext* app, const fs::path& dir) {
    if (app) {
        restore_system_proxy_at_startup(*app);
        return;
    }
    restore_system_proxy_in_dir(dir);
}

void restore_system_proxy_at_startup(const AppContext& app) {
    auto data = app.data_dir();
    if (!data) return;
    restore_system_proxy_in_dir(*data);
}

}  // namespace kavro
