#include "update/install_tree.h"

#include <sys/stat.h>

#include <array>
#include <string>

#include "platform/files.h"
#include "platform/random.h"
#include "update/install_archive.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// Messages shown by the page as they stand.
constexpr std::string_view kSystemPackage =
    "KAVRO is installed where this user cannot change it (a system package). Update it through the "
    "system's package manager.";
constexpr std::string_view kNotInstallTree =
    "This copy of KAVRO was not installed from an update package, so it cannot update itself. Install "
    "the new version the way this one was installed.";
constexpr std::string_view kNotWholeTree = "The update package does not hold a whole KAVRO installation.";

std::string random_suffix() {
    std::array<unsigned char, 6> bytes{};
    if (fill_system_random(bytes) != 0) bytes.fill(0);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Leftovers of an update cut short by a crash or a power loss: neither of them is the install.
std::string staging_prefix(const fs::path& root) {
    return "." + root.filename().string() + ".update-";
}

void remove_leftovers(const fs::path& root) {
    std::error_code ec;
    const std::string prefix = staging_prefix(root);
    for (fs::directory_iterator it(root.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

bool is_regular(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<InstallTree> locate_install_tree(const fs::path& executable) {
    const fs::path bin = executable.parent_path();
    const fs::path root = bin.parent_path();
    if (bin.filename() != "bin" || root.empty() || root == root.root_path())
        return fail(std::string(kNotInstallTree));
    // The tree is replaced by renaming it in its parent folder and removed folder by folder.
    if (!user_can_write_directory(root.parent_path()) || !user_can_write_directory(root) ||
        !user_can_write_directory(bin))
        return fail(std::string(kSystemPackage));
    if (!is_regular(root / kInstallTreeMarker)) return fail(std::string(kNotInstallTree));
    return InstallTree{root, executable};
}

Result<void> install_update_package(const InstallTree& tree, const fs::path& package) {
    remove_leftovers(tree.root);
    const fs::path staging = tree.root.parent_path() / (staging_prefix(tree.root) + random_suffix());
    std::error_code ec;
    if (!fs::create_directory(staging, ec) || ec) {
        if (ec == std::errc::permission_denied || ec == std::errc::read_only_file_system ||
            ec == std::errc::operation_not_permitted)
            return fail(std::string(kSystemPackage));
        return fail("The update cannot be unpacked: " + ec.message());
    }
    auto cleanup = [&] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };
    ::chmod(staging.c_str(), 0755);

    if (auto unpacked = unpack_install_archive(package, staging); !unpacked) {
        cleanup();
        return unpacked;
    }
    const fs::path program = staging / "bin" / tree.executable.filename();
    struct stat st {};
    if (!is_regular(staging / kInstallTreeMarker) || ::stat(program.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
        cleanup();
        return fail(std::string(kNotWholeTree));
    }
    if (auto swapped = exchange_paths(staging, tree.root); !swapped) {
        cleanup();
        return fail("The update could not be installed: " + swapped.message());
    }
    // The old version now sits at the staging name; the running program keeps its open files.
    cleanup();
    return ok();
}

}  // namespace kavro
