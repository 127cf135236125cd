/*
 * Finds the install tree a program runs from and replaces it with the contents of an update
 * package. locate_install_tree yields the InstallTree that the other functions take;
 * install_update_package clears old leftovers, fills a new folder beside the tree, checks it and
 * only then exchanges the two. Nothing is kept in memory between calls: a folder's name, marker
 * files and lock are what tell a later run whether it was abandoned. The names built from
 * staging_prefix and random_suffix must therefore keep passing is_staging_name.
 */
#include "update/install_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>

#include "platform/file_capability.h"
#include "platform/files.h"
#include "platform/owned_files.h"
#include "platform/random.h"
#include "update/install_archive.h"
#include "update/update_messages.h"
#include "util/fill_text.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// Counts hexadecimal digits, two for each random byte, so it must stay even: 12 digits come from 6
// bytes.
constexpr std::size_t kStagingDigits = 12;

std::string random_suffix() {
    std::array<unsigned char, kStagingDigits / 2> bytes{};
    if (fill_system_random(bytes) != 0) bytes.fill(0);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string staging_prefix(const fs::path& root) {
    return "." + root.filename().string() + ".update-";
}

// For a tree folder named "kavro" the prefix is ".kavro.update-", 14 characters, so only names of
// exactly 26 characters pass. Upper-case digits are refused, as random_suffix writes lower-case
// ones only.
bool is_staging_name(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + kStagingDigits || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Uses lstat, so a symbolic link does not count, even one that leads to a regular file.
bool is_regular(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Error install_failed(std::string_view cause) {
    return fail(fill_text(update_text::kInstallFailed, {cause}));
}

}  // namespace

// Works on the path alone until the folder checks: "/opt/kavro/bin/kavro" gives the root
// "/opt/kavro", while "/bin/kavro" gives "/" and is refused. The write checks come before the
// marker check, so a program in a prefix the user cannot write to gets the system package answer
// even when no marker is there.
Result<InstallTree> locate_install_tree(const fs::path& executable) {
    const fs::path bin = executable.parent_path();
    const fs::path root = bin.parent_path();
    if (bin.filename() != "bin" || root.empty() || root == root.root_path())
        return fail(std::string(update_text::kNotInstallTree));
    // The tree is replaced by renaming it in its parent folder and removed folder by folder.
    if (!user_can_write_directory(root.parent_path()) || !user_can_write_directory(root) ||
        !user_can_write_directory(bin))
        return fail(std::string(update_text::kSystemPackage));
    if (!is_regular(root / kInstallTreeMarker)) return fail(std::string(update_text::kNotInstallTree));
    return InstallTree{root, executable};
}

bool update_loses_engine_capability(const InstallTree& tree) {
    return file_has_capabilities(tree.engine()) && !process_can_set_file_capabilities();
}

void remove_staging_leftovers(const InstallTree& tree) {
    const std::string prefix = staging_prefix(tree.root);
    std::error_code ec;
    // The error_code overloads keep an unreadable parent folder from throwing; the scan just ends
    // there.
    for (fs::directory_iterator it(tree.root.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path dir = it->path();
        if (!is_staging_name(dir.filename().string(), prefix) || !is_own_directory(dir)) continue;
        // Held by an installation under way, in this program or another.
        auto lock = DirectoryLock::try_acquire(dir);
        if (!lock) continue;
        // The lock lives until the end of this pass of the loop, so the folder is removed while it
        // is still held.
        std::error_code ignored;
        if (is_own_regular_file(dir / kStagingMarker) || is_own_regular_file(dir / kInstallTreeMarker))
            fs::remove_all(dir, ignored);
        else
            remove_if_empty(dir);
    }
}

Result<InstallReport> install_update_package(const InstallTree& tree, const fs::path& package) {
    remove_staging_leftovers(tree);
    // A sibling of the root, because a rename cannot cross file systems.
    const fs::path staging = tree.root.parent_path() / (staging_prefix(tree.root) + random_suffix());
    // mkdir fails on a name that already exists, so an existing folder is never filled or later
    // removed by cleanup. The folder stays private to its owner until it is locked and marked.
    if (::mkdir(staging.c_str(), 0700) != 0) {
        const int error = errno;
        if (error == EACCES || error == EROFS || error == EPERM)
            return fail(std::string(update_text::kSystemPackage));
        return install_failed(fill_text(update_text::kUnpackFailed, {system_error_text(error)}));
    }
    auto cleanup = [&] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };
    auto lock = DirectoryLock::acquire(staging);
    const int marker = ::open((staging / kStagingMarker).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!lock || marker < 0) {
        // The cause is put into words before close and cleanup run, since either may change errno.
        // The marker may have been opened even though the lock failed, hence the separate test
        // before closing it.
        const std::string why = lock ? system_error_text(errno) : lock.message();
        if (marker >= 0) ::close(marker);
        cleanup();
        return install_failed(fill_text(update_text::kUnpackFailed, {why}));
    }
    ::close(marker);
    ::chmod(staging.c_str(), 0755);

    if (auto unpacked = unpack_install_archive(package, staging); !unpacked) {
        cleanup();
        return install_failed(unpacked.message());
    }
    // The new program must have the name of the running one, because a restart uses the same path
    // under the root. stat follows links here, so a link to an executable regular file is
    // accepted.
    const fs::path program = staging / "bin" / tree.executable.filename();
    struct stat st {};
    if (!is_regular(staging / kInstallTreeMarker) || ::stat(program.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
        cleanup();
        return install_failed(update_text::kNotWholeTree);
    }

    InstallReport report;
    const fs::path new_engine = staging / kEngineInTree;
    if (file_has_capabilities(tree.engine()) && is_regular(new_engine)) {
        // The capability is only safe with the restriction it was granted under (an engine only its
        // owner may run): the new engine is no more widely runnable than the old one. The mode goes
        // first, as the capability must be the last change made to the file.
        struct stat old_engine {};
        // As an example of the mask below, an unpacked mode of 0755 and an old mode of 0700 give
        // 0700.
        struct stat unpacked_engine {};
        if (::stat(tree.engine().c_str(), &old_engine) == 0 &&
            ::lstat(new_engine.c_str(), &unpacked_engine) == 0)
            ::chmod(new_engine.c_str(), unpacked_engine.st_mode & old_engine.st_mode & 0777);
        // A failure here does not stop the update; it is handed to the caller in the report.
        if (auto kept = copy_file_capabilities(tree.engine(), new_engine); !kept)
            report.capability_not_kept = kept.message();
    }

    // From here the folder is a whole tree, which its own marker proves.
    std::error_code ignored;
    // Must precede the exchange, or the staging marker would end up in the live install folder. If
    // the run is cut short between the two steps, the tree's own marker still lets
    // remove_staging_leftovers recognise the folder.
    fs::remove(staging / kStagingMarker, ignored);
    if (auto swapped = exchange_paths(staging, tree.root); !swapped) {
        cleanup();
        return install_failed(fill_text(update_text::kSwapFailed, {swapped.message()}));
    }
    // The old version now sits at the staging name; the running program keeps its open files.
    cleanup();
    return report;
}

}  // namespace kavro
