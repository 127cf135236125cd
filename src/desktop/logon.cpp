/*
 * Switches launch at logon on and off through autostart entries and tells whether one of them
 * starts a given executable. Enabling finds the running copy's path, checks where it is installed,
 * writes the current entry and only then drops the legacy ones. Disabling removes the legacy names
 * first, then the current one.
 */
#include "desktop/logon.h"

#include <system_error>

namespace kavro {
namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view s) {
    const char* blanks = " \t\r\n\v\f";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(blanks);
    return std::string(s.substr(b, e - b + 1));
}

// The failure text of a change: the system's words, or the fixed sentence when it has none.
Error judged(const Error& e) {
    auto text = trim(e.message);
    return fail(text.empty() ? std::string(kLogonSetupFailed) : text);
}

// A lone "/" is kept, so the root stays distinct from an empty location, which the caller skips.
std::string without_trailing_separators(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::vector<fs::path> default_install_locations() {
    return {"/usr", "/opt"};
}

bool installed_layout(const fs::path& executable) {
    std::error_code ec;
    fs::path canonical = fs::canonical(executable, ec);
    if (ec) return false;
    const fs::path bin = canonical.parent_path();
    if (bin.filename() != "bin") return false;
    // Two levels up from the resolved file: /home/u/app/bin/kavro needs the folder
    // /home/u/app/lib/kavro. An error here also gives false.
    return fs::is_directory(bin.parent_path() / "lib" / "kavro", ec);
}

bool startup_task_exists(const AutostartEntries& entries, const fs::path& executable) {
    if (entries.starts(kLogonEntryName, executable)) return true;
    for (std::string_view legacy : kLegacyLogonEntryNames)
        if (entries.starts(legacy, executable)) return true;
    return false;
}

namespace {

void remove_legacy_entries(AutostartEntries& entries) {
    for (std::string_view legacy : kLegacyLogonEntryNames) (void)entries.remove(legacy);
}

}  // namespace

bool install_location_allows(const fs::path& executable, const std::vector<fs::path>& locations) {
    std::error_code ec;
    fs::path canonical = fs::canonical(executable, ec);
    const std::string form = (ec ? executable : canonical).string();
    for (const auto& location : locations) {
        std::string prefix = without_trailing_separators(location.string());
        if (prefix.empty()) continue;
        // The separator stops partial names from matching: "/opt" becomes "/opt/", which accepts
        // /opt/kavro/bin/kavro but not /optional/kavro.
        if (prefix != "/") prefix += '/';
        if (form.size() > prefix.size() && form.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

Result<void> set_startup_enabled(LogonSetup& setup, bool enabled) {
    if (!enabled) {
        // Done first, so that the check after a failed removal below sees what is left of these
        // entries.
        remove_legacy_entries(setup.entries);
        auto removed = setup.entries.remove(kLogonEntryName);
        if (removed) return ok();
        // Nothing left that starts this copy is what was asked for.
        auto executable = setup.executable_path();
        if (!executable || !startup_task_exists(setup.entries, *executable)) return ok();
        return judged(removed.error());
    }

    auto executable = setup.executable_path();
    if (!executable) return std::move(executable).error();
    if (!install_location_allows(*executable, setup.install_locations) && !installed_layout(*executable))
        return fail(std::string(kPortableCopyRefused));
    const AutostartEntry entry{std::string(kLogonEntryTitle), *executable, std::string(kLogonEntryIcon)};
    if (auto created = setup.entries.create(kLogonEntryName, entry); !created) return judged(created.error());
    // Only after the new entry exists: when creating it fails, a legacy entry that starts the
    // program keeps working.
    remove_legacy_entries(setup.entries);
    return ok();
}

}  // namespace kavro
