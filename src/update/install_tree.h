// The program's install tree and its replacement by an update.
//
// An install tree is a folder of its own holding "bin/<program>", "lib/kavro/..." and the marker
// file below, which the packaging script writes into every update package: only such a folder is
// ever replaced, so a program copied into a shared prefix (~/.local, /usr) is never swapped away
// with everything beside it. The new tree is unpacked beside the current one and the two are
// exchanged in one rename: at every moment the install folder holds one whole version.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace kavro {

inline constexpr std::string_view kInstallTreeMarker = ".kavro-install-tree";

struct InstallTree {
    std::filesystem::path root;
    // The program inside it, as started (root/bin/<name>).
    std::filesystem::path executable;
};

// The tree that holds `executable`. Refuses a program outside such a tree, and a tree the user
// cannot replace (a system package), with the sentence to show.
Result<InstallTree> locate_install_tree(const std::filesystem::path& executable);

// Unpacks `package` beside the tree, checks that it is a whole tree holding the program, and
// exchanges it with the current one; the old version is then removed. On any failure nothing
// of the current tree has changed and what was unpacked is removed.
Result<void> install_update_package(const InstallTree& tree, const std::filesystem::path& package);

}  // namespace kavro
