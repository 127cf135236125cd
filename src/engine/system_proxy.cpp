#include "engine/system_proxy.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "core/app_context.h"
#include "platform/files.h"
#include "platform/kio_proxy.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

// ---- messages ----
constexpr std::string_view kCannotConfigure = "无法配置系统代理：";
constexpr std::string_view kConfigureFailed = "配置系统代理失败。";

constexpr std::string_view kLoopbackHost = "127.0.0.1";

// The bypass list "localhost;127.*;10.*;192.168.*;<local>" in the desktop's terms. "<local>"
// (names without a dot) has no counterpart in GNOME's list and is left out.
const std::vector<std::string>& bypass_hosts() {
    static const std::vector<std::string> hosts{"localhost", "127.0.0.0/8", "10.0.0.0/8", "192.168.0.0/16"};
    return hosts;
}

// GNOME's own bypass list holds "::1" as well; the user's list keeps it while connected.
std::vector<std::string> connected_ignore_hosts(const std::vector<std::string>& users) {
    std::vector<std::string> hosts = users;
    std::vector<std::string> local = bypass_hosts();
    local.insert(local.begin() + 2, "::1");
    for (const auto& h : local)
        if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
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
    all = static_cast<bool>(settings.set_socks(v.socks_host, v.socks_port)) && all;
    all = static_cast<bool>(settings.set_use_same_proxy(v.use_same_proxy)) && all;
    all = static_cast<bool>(settings.set_autoconfig_url(v.autoconfig_url)) && all;
    settings.sync();
    return all;
}

// Sets the values in order and stops at the first refusal.
Result<void> apply_in_order(DesktopProxySettings& settings, const DesktopProxyValues& v) {
    auto result = [&]() -> Result<void> {
        KAVRO_TRY_VOID(settings.set_mode(v.mode));
        KAVRO_TRY_VOID(settings.set_http(v.http_host, v.http_port));
        KAVRO_TRY_VOID(settings.set_https(v.https_host, v.https_port));
        KAVRO_TRY_VOID(settings.set_ignore_hosts(v.ignore_hosts));
        KAVRO_TRY_VOID(settings.set_socks(v.socks_host, v.socks_port));
        KAVRO_TRY_VOID(settings.set_use_same_proxy(v.use_same_proxy));
        return settings.set_autoconfig_url(v.autoconfig_url);
    }();
    settings.sync();
    return result;
}

bool backup_before_socks(std::string_view text) {
    auto parsed = parse_json(text);
    // Every backup written then had the mode and the servers; one without them is no such backup.
    return parsed && parsed->is_object() && parsed->contains("mode") && !parsed->contains("socks");
}

void restore_from(DesktopProxySettings& settings, const fs::path& backup) {
    auto text = read_whole_file(backup);
    // A backup that cannot be read now may be readable later; nothing is changed meanwhile.
    if (!text) return;
    DesktopProxyValues saved = parse_backup(*text);
    // A backup from before the switch covered SOCKS holds none of those values; the switch never
    // changed them then, so they stay as they are.
    if (backup_before_socks(*text)) {
        const DesktopProxyValues now = settings.read();
        saved.socks_host = now.socks_host;
        saved.socks_port = now.socks_port;
        saved.use_same_proxy = now.use_same_proxy;
        saved.autoconfig_url = now.autoconfig_url;
    }
    if (!apply_all(settings, saved)) return;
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

// ---- KDE Plasma ----

const std::vector<std::string>& kio_keys() {
    static const std::vector<std::string> keys{"ProxyType",  "httpProxy",  "httpsProxy",
                                               "socksProxy", "NoProxyFor", "ReversedException"};
    return keys;
}

KioProxyKeys kio_values(std::uint16_t port) {
    const std::string at = std::string(kLoopbackHost) + " " + std::to_string(port);
    std::string no_proxy;
    for (const auto& h : bypass_hosts()) no_proxy += (no_proxy.empty() ? "" : ",") + h;
    // ProxyType 1 is the manual setting; KIO writes a proxy as "scheme://host port".
    return {{"ProxyType", "1"},
            {"httpProxy", "http://" + at},
            {"httpsProxy", "http://" + at},
            {"socksProxy", "socks://" + at},
            {"NoProxyFor", no_proxy},
            {"ReversedException", "false"}};
}

// The keys whose values point KDE's programs at a proxy.
const std::vector<std::string>& kio_address_keys() {
    static const std::vector<std::string> keys{"httpProxy", "httpsProxy", "socksProxy"};
    return keys;
}

// The port of a proxy address as the switch writes it ("scheme://127.0.0.1 port"), or none.
std::optional<std::uint16_t> switched_port_of(std::string_view address) {
    const auto blank = address.rfind(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view digits = address.substr(blank + 1);
    if (digits.empty() || digits.size() > 5 || digits.front() == '0' ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const unsigned long port = std::stoul(std::string(digits));
    if (port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// Whether a kioslaverc text still points at the engine: one of its proxy addresses, as KDE reads
// them, is exactly the one the switch wrote for the engine's `port`. ProxyType does not count:
// with the proxy turned off in KDE meanwhile, the addresses still name a port that no longer
// answers, ready for the day the user turns it on again. A backup from before the port was kept
// gives none, and the switch's address for any port counts.
bool holds_engine_proxy(std::string_view text, std::optional<std::uint16_t> port) {
    for (const auto& [key, value] : read_kio_proxy(text, kio_address_keys())) {
        if (!value) continue;
        const auto p = port ? port : switched_port_of(*value);
        if (p && *value == *kio_values(*p).at(key)) return true;
    }
    return false;
}

// The backup of kioslaverc: whether the file and the group were there, the values as KDE read them,
// the keys' own lines, whether the file ended with a line end and, when it did not, the line end
// the switch gives its last line, so that the user's bytes come back as they were; and the port
// the switch pointed the proxy at, which tells a file that still holds the switch's values from one
// that the user or KDE changed since. Where kioslaverc is a link, the file behind it that the
// switch changes ("target"), which the restore looks at wherever the link leads by then. Text that
// is not UTF-8 has no place in the backup and refuses the switch, which would not give it back.
Result<std::string> plasma_backup_text(bool file_existed, std::string_view text, const KioslavercFile& file,
                                       std::uint16_t port) {
    Json values = Json::object();
    for (const auto& [k, v] : read_kio_proxy(text, kio_keys())) values[k] = v ? Json(*v) : Json(nullptr);
    Json lines = Json::object();
    for (const auto& [k, l] : read_kio_proxy_lines(text, kio_keys())) lines[k] = l;
    Json backup{{"file", file_existed},      {"group", has_kio_proxy_group(text)},
                {"keys", std::move(values)}, {"lineEnd", ends_with_line_end(text)},
                {"lines", std::move(lines)}, {"port", port}};
    if (!ends_with_line_end(text)) backup["addedLineEnd"] = line_end_for(text);
    if (file.linked) backup["target"] = file.path.string();
    return try_dump(backup);
}

// The lines to put back: the saved lines, or, from a backup that has only the values, one line each.
KioProxyLines saved_kio_lines(const Json& backup) {
    KioProxyLines saved;
    for (const auto& k : kio_keys()) saved[k];
    if (auto it = backup.find("lines"); it != backup.end() && it->is_object()) {
        for (const auto& k : kio_keys()) {
            auto l = it->find(k);
            if (l == it->end() || !l->is_array()) continue;
            for (const auto& line : *l)
                if (line.is_string()) saved[k].push_back(line.get<std::string>());
        }
        return saved;
    }
    if (auto it = backup.find("keys"); it != backup.end() && it->is_object())
        for (const auto& k : kio_keys())
            if (auto v = get_string(*it, k.c_str())) saved[k].push_back(k + "=" + *v);
    return saved;
}

// The saved text without what the switch added at its end. A backup from before the added line end
// was kept takes any final line end away, as it always did.
std::string without_switched_line_end(std::string text, const Json& backup) {
    if (get_bool(backup, "lineEnd").value_or(true)) return text;
    auto added = get_string(backup, "addedLineEnd");
    if (added && (*added == "\n" || *added == "\r\n")) return without_added_line_end(std::move(text), *added);
    return without_final_line_end(std::move(text));
}

// A backup's content, or none when it says nothing usable.
std::optional<Json> plasma_backup_of(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

std::optional<std::uint16_t> switched_port(const Json& backup) {
    auto port = get_int(backup, "port");
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

bool same_file(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// The files a restore looks at, each once: the one the switch changed, and the one kioslaverc leads
// to now. A tool that saves over the link's name (`sed -i`, many editors) leaves a file of its own
// there, with the switch's values and the user's change; a dotfiles folder moved and linked again
// takes the switched file along. Each path is resolved anew: a link that leads nowhere holds nothing.
std::vector<fs::path> plasma_files_to_restore(const Json& backup) {
    std::vector<fs::path> files;
    auto add = [&](const fs::path& path) {
        auto file = resolve_kioslaverc(path);
        if (!file) return;
        for (const auto& f : files)
            if (same_file(f, file->path)) return;
        files.push_back(std::move(file->path));
    };
    if (auto target = get_string(backup, "target"); target && fs::path(*target).is_absolute()) add(*target);
    if (auto rc = kioslaverc_path()) add(*rc);
    return files;
}

// The saved lines back in `file`, whose text is `current`; the rest of the file stays as it is now.
Result<void> put_back_plasma_lines(const fs::path& file, const std::string& current, const Json& backup) {
    const bool group_existed = get_bool(backup, "group").value_or(true);
    const std::string restored = without_switched_line_end(
        write_kio_proxy_lines(current, saved_kio_lines(backup), !group_existed), backup);
    if (restored.empty() && !get_bool(backup, "file").value_or(true)) {
        std::error_code ec;
        fs::remove(file, ec);
        if (ec) return fail(ec.message());
        return ok();
    }
    if (restored == current) return ok();
    return replace_kioslaverc(file, restored);
}

void say(const std::string& line) {
    std::fprintf(stderr, "kavro: %s\n", line.c_str());
    std::fflush(stderr);
}

// Why a backup goes without its values going back: the files looked at, neither of which holds
// the engine's proxy any more.
std::string dropped_plasma_backup_line(const Json& backup) {
    auto rc = kioslaverc_path();
    std::string leads = "nowhere";
    if (rc)
        if (auto file = resolve_kioslaverc(*rc)) leads = file->path.string();
    std::string switched = get_string(backup, "target").value_or(rc ? rc->string() : "kioslaverc");
    return "KDE's proxy setting from before the switch is not put back, no kioslaverc holding the "
           "engine's proxy any more (the file switched: " +
           switched + "; kioslaverc leads to: " + leads + "); its backup is removed";
}

// Puts the saved keys back in every file that still holds the engine's proxy, and in no other;
// true when nothing is left to put back (the backup may then go). A file that cannot be read or
// written now may be later: the backup then stays for the next restore.
bool restore_plasma_from(const fs::path& backup_file) {
    auto text = read_file_no_follow(backup_file);
    if (!text) return false;
    const std::optional<Json> backup = plasma_backup_of(*text);
    if (!backup) return true;  // nothing usable to put back
    const auto port = switched_port(*backup);

    bool settled = true;
    bool held = false;
    bool written = false;
    for (const auto& file : plasma_files_to_restore(*backup)) {
        auto now = read_kioslaverc(file);
        if (!now) {
            settled = false;
            continue;
        }
        if (!*now || !holds_engine_proxy(**now, port)) continue;
        held = true;
        if (put_back_plasma_lines(file, **now, *backup))
            written = true;
        else
            settled = false;
    }
    if (written) announce_kio_proxy_change();
    if (settled && !held) say(dropped_plasma_backup_line(*backup));
    return settled;
}

void restore_plasma_proxy_in_dir(const fs::path& dir) {
    const fs::path backup = dir / kPlasmaProxyBackupFile;
    if (!something_at(backup)) return;
    if (!restore_plasma_from(backup)) return;
    std::error_code ignored;
    fs::remove(backup, ignored);
}

Result<void> enable_plasma_proxy_in_dir(const fs::path& dir, std::uint16_t port) {
    const fs::path backup = dir / kPlasmaProxyBackupFile;
    // What an earlier switch left goes back first (or is found gone), so that the backup always
    // tells of one switch, this one; one that still cannot be put back refuses the switch, which
    // would otherwise bury the user's values under a second.
    if (something_at(backup)) {
        restore_plasma_proxy_in_dir(dir);
        if (something_at(backup))
            return fail("kioslaverc's proxy setting of an earlier switch cannot be put back");
    }
    auto rc = kioslaverc_path();
    if (!rc) return std::move(rc).error();
    if (kioslaverc_leads_nowhere(*rc)) {
        // The user's dotfiles store went away under the link: KDE reads no proxy setting from it
        // and can keep none there, so its programs go direct as they did before the connect. The
        // link is the user's and stays as it is; nothing is written, nothing is backed up.
        say("KDE's proxy setting is left alone: " + rc->string() +
            " is a link that leads nowhere (its file or folder is gone), so KDE keeps no proxy setting "
            "there");
        return ok();
    }
    auto file = resolve_kioslaverc(*rc);
    if (!file) return std::move(file).error();
    auto now = read_kioslaverc(file->path);
    if (!now) return std::move(now).error();
    const std::string current = now->value_or("");
    auto text = plasma_backup_text(now->has_value(), current, *file, port);
    if (!text) return std::move(text).error();
    KAVRO_TRY_VOID(write_backup_once(backup, *text));
    KAVRO_TRY_VOID(replace_kioslaverc(file->path, write_kio_proxy(current, kio_values(port), false)));
    announce_kio_proxy_change();
    return ok();
}

}  // namespace

DesktopProxyValues system_proxy_values(std::uint16_t port,
                                       const std::vector<std::string>& users_ignore_hosts) {
    DesktopProxyValues v;
    v.mode = "manual";
    v.http_host = kLoopbackHost;
    v.http_port = port;
    v.https_host = kLoopbackHost;
    v.https_port = port;
    v.ignore_hosts = connected_ignore_hosts(users_ignore_hosts);
    v.socks_host = kLoopbackHost;
    v.socks_port = port;
    v.use_same_proxy = true;
    v.autoconfig_url.clear();
    return v;
}

std::string backup_text(const DesktopProxyValues& v) {
    Json doc{{"mode", v.mode},
             {"http", {{"host", v.http_host}, {"port", v.http_port}}},
             {"https", {{"host", v.https_host}, {"port", v.https_port}}},
             {"ignore-hosts", v.ignore_hosts},
             {"socks", {{"host", v.socks_host}, {"port", v.socks_port}}},
             {"use-same-proxy", v.use_same_proxy},
             {"autoconfig-url", v.autoconfig_url}};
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
    if (auto it = doc.find("socks"); it != doc.end() && it->is_object()) {
        v.socks_host = text_member(*it, "host");
        v.socks_port = port_member(*it, "port");
    }
    if (auto it = doc.find("use-same-proxy"); it != doc.end() && it->is_boolean())
        v.use_same_proxy = it->get<bool>();
    v.autoconfig_url = text_member(doc, "autoconfig-url");
    return v;
}

Result<void> enable_system_proxy_with(DesktopProxySettings& settings, const fs::path& dir,
                                      std::uint16_t port) {
    fs::path backup = dir / kSystemProxyBackupFile;
    // The user's own values: those saved by an earlier switch that was not undone, else those set now.
    DesktopProxyValues users;
    if (!something_at(backup)) {
        users = settings.read();
        if (!write_backup_once(backup, backup_text(users))) return fail(std::string(kConfigureFailed));
    } else if (auto saved = read_whole_file(backup)) {
        users = parse_backup(*saved);
    }
    if (!apply_in_order(settings, system_proxy_values(port, users.ignore_hosts))) {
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
    // Plasma keeps its own setting; GNOME's is set too where its schemas are installed, since GTK
    // and GLib programs on Plasma read it.
    const bool plasma = desktop_is_plasma();
    auto settings = DesktopProxySettings::open();
    if (!settings && !plasma) return fail(std::string(kCannotConfigure) + settings.message());
    if (settings) KAVRO_TRY_VOID(enable_system_proxy_with(**settings, dir, port));
    if (plasma && !enable_plasma_proxy_in_dir(dir, port)) {
        restore_plasma_proxy_in_dir(dir);
        if (settings) restore_system_proxy_with(**settings, dir);
        return fail(std::string(kConfigureFailed));
    }
    return ok();
}

void restore_system_proxy_in_dir(const fs::path& dir) {
    // A Plasma backup is put back on any desktop: it exists only because the file was changed.
    restore_plasma_proxy_in_dir(dir);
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
