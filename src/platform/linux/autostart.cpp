#include "platform/autostart.h"

#include <cerrno>
#include <system_error>

#include "platform/files.h"
#include "platform/system_paths.h"

namespace kavro {
namespace fs = std::filesystem;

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

Result<void> AutostartEntries::create(std::string_view name, const fs::path& program) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return fail(ec.message());
    std::string text = "[Desktop Entry]\nType=Application\nName=" + std::string(name) +
                       "\nExec=" + desktop_exec_value(program) +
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

std::string desktop_exec_value(const fs::path& program) {
    // Quoting rules of the Exec key first, then the escapes of every string value of the file.
    std::string quoted = "\"";
    for (char c : program.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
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

}  // namespace kavro
