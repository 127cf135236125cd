/*
 * Reads and edits the proxy group of KDE's kioslaverc while leaving the other lines, their order
 * and their line ends as they were. The text functions touch no file: they split the text into
 * lines, mark those inside the group and join them again after the edit. read_kio_proxy and
 * write_kio_proxy deal in values and rest on the two functions that deal in whole lines. The path
 * functions settle which file a link leads to before it is read or replaced. The change signal is
 * of use only after the new file is in place, since it asks listeners to read it again.
 */
#include "platform/kio_proxy.h"

#include <gio/gio.h>

#include <algorithm>
#include <string_view>

#include "platform/files.h"
#include "platform/system_paths.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

// Returns a view into `s`, so it lives no longer than the text behind it. Text of blanks only
// gives an empty view.
std::string_view trimmed(std::string_view s) {
    const char* blanks = " \t\r";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// One line of the file: what it says, and its line end ("\r\n", "\n", or nothing for a last line
// without one).
struct Line {
    std::string body;
    std::string end;
    bool our_header = false;
};

// Joining each body and end gives back the exact text. "a\r\nb" becomes {"a", "\r\n"} and {"b",
// ""}; a final line end does not produce an extra empty line.
std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back({std::string(text.substr(start)), "", false});
            break;
        }
        std::string_view body = text.substr(start, nl - start);
        std::string end = "\n";
        if (!body.empty() && body.back() == '\r') {
            body.remove_suffix(1);
            end = "\r\n";
        }
        lines.push_back({std::string(body), end, false});
        start = nl + 1;
    }
    return lines;
}

bool is_header(std::string_view body) {
    return trimmed(body).starts_with('[');
}

// Blanks around the header are ignored, but the name itself must match exactly, case included.
bool is_our_header(std::string_view body) {
    return trimmed(body) == "[" + std::string(kKioProxyGroup) + "]";
}

bool is_blank(std::string_view body) {
    return trimmed(body).empty();
}

// The key of a "key=value" line (KConfig ignores blanks around it), or nothing.
std::optional<std::string_view> key_of(std::string_view body) {
    auto t = trimmed(body);
    if (t.empty() || t.front() == '#' || t.front() == '[') return std::nullopt;
    auto eq = t.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return trimmed(t.substr(0, eq));
}

// Only the first '=' separates, so "k = a=b" gives "a=b". Meant for lines in which key_of found a
// key, as these are sure to contain one.
std::string_view value_of(std::string_view body) {
    return trimmed(body.substr(body.find('=') + 1));
}

// Whether each line lies in the group (its header not included).
std::vector<bool> lines_in_group(std::vector<Line>& lines) {
    // Each header switches the state, so a group that occurs several times is marked in all its
    // places, and lines before the first header lie outside. It also sets `our_header`, which
    // write_kio_proxy_lines relies on.
    std::vector<bool> inside(lines.size(), false);
    bool in = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (is_header(lines[i].body)) {
            in = is_our_header(lines[i].body);
            lines[i].our_header = in;
            continue;
        }
        inside[i] = in;
    }
    return inside;
}

}  // namespace

bool desktop_is_plasma() {
    auto desktops = environment_value("XDG_CURRENT_DESKTOP");
    if (!desktops) return false;
    // The variable is a list separated by colons: with "X:KDE" the first round compares "X", drops
    // it with its colon, and the second finds "KDE". Whole entries are compared, so "KDE2" does
    // not match.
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

// Replacing a file renames over its name, which would turn a link into a plain file. Callers
// therefore get the real file behind the link, and the flag says that one was followed. A link
// whose target is missing is an error here; kioslaverc_leads_nowhere tells that case apart.
Result<KioslavercFile> resolve_kioslaverc(const fs::path& rc) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(rc, ec))) return KioslavercFile{rc, false};
    fs::path target = fs::canonical(rc, ec);
    if (ec) return fail(ec.message());
    return KioslavercFile{std::move(target), true};
}

bool kioslaverc_leads_nowhere(const fs::path& rc) {
    std::error_code ec;
    // A missing `rc` is no link and gives false; only a link that exists while its target does not
    // gives true.
    if (!fs::is_symlink(fs::symlink_status(rc, ec))) return false;
    const auto status = fs::status(rc, ec);
    // A loop of links or a folder that cannot be entered is not "nowhere": it may be the user's
    // mistake to hear of, not a store that went away.
    return status.type() == fs::file_type::not_found && ec == std::errc::no_such_file_or_directory;
}

// An empty optional means there is no file, which differs from a file with empty text. Links are
// refused, so pass the path that resolve_kioslaverc returned.
Result<std::optional<std::string>> read_kioslaverc(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return std::optional<std::string>();
    auto bytes = read_file_no_follow(file);
    if (!bytes) return std::move(bytes).error();
    return std::optional<std::string>(std::move(*bytes));
}

// 0600 is for a new file only; an existing one keeps its permissions.
Result<void> replace_kioslaverc(const fs::path& file, std::string_view text) {
    return replace_users_file(file, text, 0600);
}

bool has_kio_proxy_group(std::string_view text) {
    for (const auto& line : split_lines(text))
        if (is_our_header(line.body)) return true;
    return false;
}

bool ends_with_line_end(std::string_view text) {
    return text.empty() || text.back() == '\n';
}

// The first line end decides for the whole text: "a\r\nb\n" gives "\r\n". Text without any gets
// "\n".
std::string line_end_for(std::string_view text) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return "\n";
    return nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

// Removes `added` only while it still stands at the very end, so text changed since then is not
// cut.
std::string without_added_line_end(std::string text, std::string_view added) {
    if (!added.empty() && std::string_view(text).ends_with(added)) text.resize(text.size() - added.size());
    return text;
}

// Takes away one line end at most: "a\r\n\r\n" becomes "a\r\n".
std::string without_final_line_end(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    return text;
}

// Collects the raw lines in file order, from every occurrence of the group. Keys not asked for are
// left out.
KioProxyLines read_kio_proxy_lines(std::string_view text, const std::vector<std::string>& keys) {
    KioProxyLines out;
    // Creates an empty entry for each key, so a key absent from the text is still in the result
    // and callers can use at().
    for (const auto& k : keys) out[k];
    auto lines = split_lines(text);
    const auto inside = lines_in_group(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!inside[i]) continue;
        auto key = key_of(lines[i].body);
        if (!key) continue;
        auto it = out.find(std::string(*key));
        if (it != out.end()) it->second.push_back(lines[i].body);
    }
    return out;
}

KioProxyKeys read_kio_proxy(std::string_view text, const std::vector<std::string>& keys) {
    KioProxyKeys out;
    for (const auto& [key, lines] : read_kio_proxy_lines(text, keys)) {
        // The last line of a key wins. No value means the key is absent, while "key=" gives an
        // empty string.
        out[key] = lines.empty() ? std::nullopt : std::optional<std::string>(value_of(lines.back()));
    }
    return out;
}

// `wanted` holds the full list of lines each key shall have: an empty list removes the key, and a
// key not in the map stays untouched. Existing lines are reused in order, so with a key on two
// lines and one wanted, the first takes the new body and the second goes.
std::string write_kio_proxy_lines(std::string_view text, const KioProxyLines& wanted, bool drop_empty_group) {
    std::vector<Line> lines = split_lines(text);
    const auto inside = lines_in_group(lines);
    const std::string line_end = line_end_for(text);

    // Where new lines go when a key has none: after the group's last line that is not blank (its
    // header, when it has none).
    std::optional<std::size_t> group_end;
    std::map<std::string, std::vector<std::size_t>, std::less<>> found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // With several occurrences of the group, the later header overwrites the position, so new
        // keys go into the last one.
        if (lines[i].our_header) group_end = i;
        if (!inside[i]) continue;
        if (!is_blank(lines[i].body)) group_end = i;
        if (auto key = key_of(lines[i].body); key && wanted.count(std::string(*key)))
            found[std::string(*key)].push_back(i);
    }

    // Changes are noted by line index and carried out in one pass later; inserting or erasing now
    // would shift the indices in `found`.
    std::vector<bool> removed(lines.size(), false);
    std::vector<std::vector<std::string>> added_after(lines.size());
    std::vector<std::string> new_group;
    for (const auto& [key, want] : wanted) {
        const std::vector<std::size_t>& at = found[key];
        for (std::size_t n = 0; n < at.size(); ++n) {
            if (n < want.size())
                lines[at[n]].body = want[n];
            else
                removed[at[n]] = true;
        }
        // Surplus lines go after the key's last line, else to the end of the group, else into a
        // new group at the end of the text.
        for (std::size_t n = at.size(); n < want.size(); ++n) {
            if (!at.empty())
                added_after[at.back()].push_back(want[n]);
            else if (group_end)
                added_after[*group_end].push_back(want[n]);
            else
                new_group.push_back(want[n]);
        }
    }

    std::vector<Line> out;
    auto emit = [&](Line line) {
        // A line after a last line that had no line end gives it one.
        if (!out.empty() && out.back().end.empty()) out.back().end = line_end;
        out.push_back(std::move(line));
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!removed[i]) emit(lines[i]);
        // Additions are emitted even when the line they follow is removed, as happens when the
        // group's last line belonged to another key that goes.
        for (auto& body : added_after[i]) emit({std::move(body), line_end, false});
    }
    if (!new_group.empty()) {
        // A blank line sets the new group apart, unless it is the first thing in the file.
        if (!out.empty()) emit({"", line_end, false});
        emit({"[" + std::string(kKioProxyGroup) + "]", line_end, true});
        for (auto& body : new_group) emit({std::move(body), line_end, false});
    }

    if (drop_empty_group) {
        std::vector<Line> kept;
        for (std::size_t i = 0; i < out.size(); ++i) {
            // A group counts as empty if only blank lines stand before the next header or the end;
            // a comment keeps it. One blank line before the header goes too, undoing the separator
            // written for a new group.
            if (out[i].our_header) {
                std::size_t next = i + 1;
                bool empty = true;
                for (; next < out.size() && !is_header(out[next].body); ++next)
                    empty = empty && is_blank(out[next].body);
                if (empty) {
                    if (!kept.empty() && is_blank(kept.back().body)) kept.pop_back();
                    // Blank lines of the group go with it only when it ends the file.
                    if (next < out.size()) {
                        for (std::size_t j = i + 1; j < next; ++j) kept.push_back(out[j]);
                    }
                    // The loop's increment then lands on the next header, so that one is examined
                    // as well.
                    i = next - 1;
                    continue;
                }
            }
            kept.push_back(out[i]);
        }
        out = std::move(kept);
    }

    std::string text_out;
    for (const auto& line : out) {
        text_out += line.body;
        text_out += line.end;
    }
    return text_out;
}

std::string write_kio_proxy(std::string_view text, const KioProxyKeys& values, bool drop_empty_group) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : values) keys.push_back(key);
    const KioProxyLines current = read_kio_proxy_lines(text, keys);
    KioProxyLines wanted;
    for (const auto& [key, value] : values) {
        // The entry must be made even when there is no value, since its empty list is what asks
        // for the removal.
        auto& lines = wanted[key];
        if (!value) continue;
        // Every line of the key takes the value: KDE reads the last one, the others stay in place.
        lines.assign(std::max<std::size_t>(1, current.at(key).size()), key + "=" + *value);
    }
    return write_kio_proxy_lines(text, wanted, drop_empty_group);
}

// Best effort: without a session bus there is nobody to tell, and the file is already written.
void announce_kio_proxy_change() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return;
    }
    // No destination is named, so the signal is broadcast to whoever listens. The call takes over
    // the floating variant, which needs no release here.
    g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                  "reparseSlaveConfiguration", g_variant_new("(s)", ""), nullptr);
    // Emitting only queues the message; the flush sends it out before the program can end.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

}  // namespace kavro
