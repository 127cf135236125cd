#include "platform/autostart.h"

#include <glib.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/system_paths.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

constexpr const char* kGroup = "Desktop Entry";
constexpr std::string_view kEnv = "/usr/bin/env";

// One argument of an Exec value, quoted: inside double quotes ", `, $ and \ take a backslash, and
// a percent sign is doubled so that no launcher reads it as a field code.
std::string quoted_exec_argument(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

// What a launcher does to an Exec value before it splits it: "%%" is a percent sign, every other
// field code stands for what this entry never receives (files, URLs) and goes.
std::string expand_field_codes(std::string_view exec) {
    std::string out;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] != '%' || i + 1 == exec.size()) {
            out += exec[i];
            continue;
        }
        if (exec[i + 1] == '%') out += '%';
        ++i;
    }
    return out;
}

// The Exec key's quoting, read as a launcher's shell-like split does: arguments are separated by
// blanks; a double-quoted argument keeps its blanks, and inside it a backslash takes a following
// ", `, $ or \ as it is.
std::optional<std::vector<std::string>> split_exec(std::string_view exec) {
    std::vector<std::string> args;
    std::string current;
    bool in_arg = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (c == '"') {
            in_arg = true;
            for (++i;; ++i) {
                if (i >= exec.size()) return std::nullopt;  // no closing quote
                if (exec[i] == '"') break;
                if (exec[i] == '\\' && i + 1 < exec.size() &&
                    std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos)
                    ++i;
                current += exec[i];
            }
        } else if (c == '\\' && i + 1 < exec.size()) {
            in_arg = true;
            current += exec[++i];
        } else if (c == ' ' || c == '\t') {
            if (in_arg) args.push_back(std::exchange(current, {}));
            in_arg = false;
        } else {
            in_arg = true;
            current += c;
        }
    }
    if (in_arg) args.push_back(std::move(current));
    return args;
}

fs::path comparable(const fs::path& p) {
    std::error_code ec;
    fs::path canonical = fs::canonical(p, ec);
    return ec ? p.lexically_normal() : canonical;
}

}  // namespace

AutostartEntries::AutostartEntries(fs::path dir) : dir_(std::move(dir)) {}

Result<fs::path> AutostartEntries::user_folder() {
    auto config = user_config_home();
    if (!config) return std::move(config).error();
    return *config / "autostart";
}

fs::path AutostartEntries::entry_path(std::string_view name) const {
    return dir_ / (std::string(name) + ".desktop");
}

bool AutostartEntries::exists(std::string_view name) const {
    std::error_code ec;
    return fs::is_regular_file(entry_path(name), ec);
}

bool AutostartEntries::starts(std::string_view name, const fs::path& program) const {
    if (!exists(name)) return false;
    GKeyFile* file = g_key_file_new();
    bool starts = false;
    if (g_key_file_load_from_file(file, entry_path(name).c_str(), G_KEY_FILE_NONE, nullptr)) {
        // An entry the user switched off in the session's settings starts nothing.
        const bool hidden = g_key_file_get_boolean(file, kGroup, "Hidden", nullptr);
        GError* missing = nullptr;
        const bool enabled = g_key_file_get_boolean(file, kGroup, "X-GNOME-Autostart-enabled", &missing);
        const bool switched_off = !missing && !enabled;
        g_clear_error(&missing);
        gchar* exec = g_key_file_get_string(file, kGroup, "Exec", nullptr);
        if (exec && !hidden && !switched_off) {
            auto started = desktop_exec_program(exec);
            starts = started && comparable(*started) == comparable(program);
        }
        g_free(exec);
    }
    g_key_file_free(file);
    return starts;
}

Result<void> AutostartEntries::create(std::string_view name, const AutostartEntry& entry) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return fail(ec.message());
    std::string text = "[Desktop Entry]\nType=Application\nName=" + desktop_string_value(entry.name) +
                       "\nExec=" + desktop_exec_value(entry.program) +
                       "\nTryExec=" + desktop_string_value(entry.program.string()) +
                       "\nIcon=" + desktop_string_value(entry.icon) +
                       "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    // Written aside and renamed in, so the session never starts from half an entry; the aside
    // name does not end in ".desktop", so a moment's leftover is never taken for an entry.
    return replace_file_atomically(entry_path(name), text);
}

Result<void> AutostartEntries::remove(std::string_view name) {
    std::error_code ec;
    if (fs::remove(entry_path(name), ec)) return ok();
    return fail(ec ? ec.message() : system_error_text(ENOENT));
}

std::string desktop_string_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string desktop_exec_value(const fs::path& program) {
    const std::string path = program.string();
    std::string exec = quoted_exec_argument(path);
    if (path.find('%') != std::string::npos) exec = std::string(kEnv) + " " + exec;
    return desktop_string_value(exec);
}

std::optional<fs::path> desktop_exec_program(std::string_view exec) {
    auto args = split_exec(expand_field_codes(exec));
    if (!args) return std::nullopt;
    std::size_t first = 0;
    if (!args->empty() && ((*args)[0] == kEnv || (*args)[0] == "env")) {
        first = 1;
        while (first < args->size() && (*args)[first].find('=') != std::string::npos) ++first;
    }
    if (first >= args->size() || (*args)[first].empty()) return std::nullopt;
    return fs::path((*args)[first]);
}

}  // namespace kavro
