#include "platform/kio_proxy.h"

#include <gio/gio.h>

#include <string_view>

#include "platform/system_paths.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

std::string_view trimmed(std::string_view s) {
    const char* blanks = " \t\r";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// The file's lines with their line ends.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

bool is_header(std::string_view line) {
    return trimmed(line).starts_with('[');
}

bool is_our_header(std::string_view line) {
    auto t = trimmed(line);
    while (!t.empty() && (t.back() == '\n')) t.remove_suffix(1);
    return trimmed(t) == "[" + std::string(kKioProxyGroup) + "]";
}

// The key of a "key=value" line (KConfig ignores blanks around it), or nothing.
std::optional<std::string_view> key_of(std::string_view line) {
    auto t = trimmed(line);
    if (t.empty() || t.front() == '#' || t.front() == '[') return std::nullopt;
    auto eq = t.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return trimmed(t.substr(0, eq));
}

std::string_view value_of(std::string_view line) {
    auto eq = line.find('=');
    auto v = line.substr(eq + 1);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
    return trimmed(v);
}

}  // namespace

bool desktop_is_plasma() {
    auto desktops = environment_value("XDG_CURRENT_DESKTOP");
    if (!desktops) return false;
    std::string_view rest = *desktops;
    while (!rest.empty()) {
        auto colon = rest.find(':');
        if (rest.substr(0, colon) == "KDE") return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

Result<fs::path> kioslaverc_path() {
    auto config = user_config_home();
    if (!config) return std::move(config).error();
    return *config / "kioslaverc";
}

bool has_kio_proxy_group(std::string_view text) {
    for (auto line : split_lines(text))
        if (is_our_header(line)) return true;
    return false;
}

KioProxyKeys read_kio_proxy(std::string_view text, const std::vector<std::string>& keys) {
    KioProxyKeys out;
    for (const auto& k : keys) out[k] = std::nullopt;
    bool inside = false;
    for (auto line : split_lines(text)) {
        if (is_header(line)) {
            inside = is_our_header(line);
            continue;
        }
        if (!inside) continue;
        auto key = key_of(line);
        if (!key) continue;
        auto it = out.find(std::string(*key));
        if (it != out.end()) it->second = std::string(value_of(line));
    }
    return out;
}

std::string write_kio_proxy(std::string_view text, const KioProxyKeys& values, bool drop_empty_group) {
    const auto lines = split_lines(text);
    std::string out;
    KioProxyKeys pending = values;
    bool inside = false, found = false;
    std::size_t header_at = std::string::npos;  // where the group's header starts in `out`
    bool group_has_keys = false;
    auto flush_pending = [&] {
        for (const auto& [k, v] : pending) {
            if (!v) continue;
            out += k + "=" + *v + "\n";
            group_has_keys = true;
        }
        pending.clear();
    };
    auto close_group = [&] {
        if (!inside) return;
        // New keys go right after the group's last line that is not blank.
        std::size_t end = out.size();
        while (end > header_at && end >= 2 && out[end - 1] == '\n' && out[end - 2] == '\n') --end;
        std::string tail = out.substr(end);
        out.resize(end);
        if (!out.empty() && out.back() != '\n') out += '\n';
        flush_pending();
        if (drop_empty_group && !group_has_keys) {
            out.resize(header_at);
            if (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') out.pop_back();
        }
        out += tail;
        inside = false;
    };
    for (auto line : lines) {
        if (is_header(line)) {
            close_group();
            if (is_our_header(line)) {
                inside = found = true;
                header_at = out.size();
                group_has_keys = false;
            }
            out += line;
            continue;
        }
        if (inside) {
            if (auto key = key_of(line)) {
                auto it = pending.find(std::string(*key));
                if (it != pending.end()) {
                    if (it->second) {
                        out += std::string(*key) + "=" + *it->second + "\n";
                        group_has_keys = true;
                    }
                    pending.erase(it);
                    continue;
                }
            }
            if (!trimmed(line).empty() && trimmed(line) != "\n") group_has_keys = true;
        }
        out += line;
    }
    close_group();
    if (!found) {
        bool any = false;
        for (const auto& [k, v] : pending) any = any || v.has_value();
        if (any) {
            if (!out.empty() && out.back() != '\n') out += '\n';
            if (!out.empty()) out += '\n';
            out += "[" + std::string(kKioProxyGroup) + "]\n";
            flush_pending();
        }
    }
    return out;
}

void announce_kio_proxy_change() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return;
    }
    g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                  "reparseSlaveConfiguration", g_variant_new("(s)", ""), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

}  // namespace kavro
