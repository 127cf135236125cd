/*
 * Takes the data directory for one process and then tidies it and its sibling directories. The
 * caller claims first and keeps the returned lock, because the tidying deletes documents that
 * another running process could still be using. Each directory is tidied one level deep.
 */
#include "app/data_directory.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "core/app_context.h"
#include "core/paths.h"
#include "engine/engine_start.h"
#include "platform/files.h"
#include "platform/system_paths.h"
#include "policy/routing_verify.h"
#include "servers/connection_test.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

// The fixed temporary names of earlier editions ended in ".tmp".
bool is_earlier_temporary(const fs::path& file) {
    return file.extension() == ".tmp";
}

// Engine documents of a start or a probe that never finished.
bool is_left_over_document(const std::string& name) {
    if (name == kConnectionDocument || name == kProbeDocument || name == kVerifyCheckFile) return true;
    return name.starts_with("probe-batch-") && name.ends_with(".json");
}

// A missing path, or a symbolic link in the directory's place, is left alone because
// symlink_status does not follow links. Modes only lose bits: a file at 0644 has 044 set for
// others and becomes 0600, and 0755 becomes 0700.
void tidy_directory(const fs::path& dir) {
    std::error_code ec;
    const auto status = fs::symlink_status(dir, ec);
    if (ec || !fs::is_directory(status)) return;
    ::chmod(dir.c_str(), 0700);
    remove_stale_temporaries(dir);
    // The names are collected first, so that removing files cannot disturb the running iteration.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    for (const fs::path& entry : entries) {
        std::error_code ignored;
        const auto entry_status = fs::symlink_status(entry, ignored);
        // Subdirectories and links are skipped; chmod would follow a link and change its target.
        if (!fs::is_regular_file(entry_status)) continue;
        const std::string name = entry.filename().string();
        if (is_earlier_temporary(entry) || is_left_over_document(name)) {
            fs::remove(entry, ignored);
            continue;
        }
        // Files of earlier editions were readable by everyone.
        if ((static_cast<unsigned>(entry_status.permissions()) & 077) != 0)
            ::chmod(entry.c_str(),
                    static_cast<mode_t>(static_cast<unsigned>(entry_status.permissions()) & 0700));
    }
}

}  // namespace

std::string data_directory_in_use_text(const std::string& dir) {
    return "Another KAVRO process is using " + dir +
           "; only one may run at a time. Quit it (or wait for it to end) and start again.";
}

Result<InstanceLock> claim_data_directory(const AppContext& app) {
    auto dir = app.data_dir();
    if (!dir) return std::move(dir).error();
    auto lock = InstanceLock::acquire(*dir, kInstanceLockFile);
    // Only the "held" message is reworded with the directory; other failures pass through
    // unchanged.
    if (!lock && lock.message() == kInstanceLockHeld) return fail(data_directory_in_use_text(dir->string()));
    return lock;
}

void tidy_data_directories(const AppContext& app) {
    auto dir = app.data_dir();
    if (!dir) return;
    tidy_directory(*dir);
    const fs::path runtime = runtime_dir_or(*dir);
    // The runtime directory may be the data directory itself, which is already done.
    if (runtime != *dir) tidy_directory(runtime);
    if (auto config = user_config_home()) tidy_directory(*config / kAppIdentifier);
}

}  // namespace kavro
