// The program's install tree and its replacement by an update.
//
// An install tree is a folder of its own holding "bin/<program>", "lib/kavro/..." and the marker
// file below, which the packaging script writes into every update package: only such a folder is
// ever replaced, so a program copied into a shared prefix (~/.local, /usr) is never swapped away
// with everything beside it. The new tree is unpacked beside the current one and the two are
// exchanged in one rename: at every moment the install folder holds one whole version.
//
// The folder an update is unpacked into is named ".<tree>.update-" and twelve hexadecimal digits,
// carries its own marker while it is filled and is locked for as long as the installation runs;
// after the exchange it holds the old version until that is removed. A folder of that name, of
// this user, locked by nobody and holding either marker (or nothing at all: it was made a moment
// before its installation was cut short) is what an installation cut short left.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kavro {

inline constexpr std::string_view kInstallTreeMarker = ".kavro-install-tree";
inline constexpr std::string_view kStagingMarker = ".kavro-update-staging";
// The engine in a tree: the capability the user granted it (TUN mode) goes to the new version's.
inline constexpr std::string_view kEngineInTree = "lib/kavro/sing-box/sing-box";

struct InstallTree {
    std::filesystem::path root;
    // The program inside it, as started (root/bin/<name>).
    std::filesystem::path executable;

    std::filesystem::path engine() const { return root / kEngineInTree; }
};

// The tree that holds `executable`. Refuses a program outside such a tree, and a tree the user
// cannot replace (a system package), with the sentence to show.
Result<InstallTree> locate_install_tree(const std::filesystem::path& executable);

// True when the engine carries capabilities that this process may not give the new version's
// engine: after an update, TUN mode needs them granted again.
bool update_loses_engine_capability(const InstallTree& tree);

struct InstallReport {
    // Set when the engine's capabilities could not be given to the new engine: the system's words.
    std::optional<std::string> capability_not_kept;
};

// Unpacks `package` beside the tree, checks that it is a whole tree holding the program, gives
// the new engine the old one's capabilities, and exchanges it with the current tree; the old
// version is then removed. On any failure nothing of the current tree has changed and what was
// unpacked is removed.
Result<InstallReport> install_update_package(const InstallTree& tree, const std::filesystem::path& package);

// Removes the folders beside `tree` that installations cut short left (see above); anything else
// of a similar name is left alone.
void remove_staging_leftovers(const InstallTree& tree);

}  // namespace kavro
