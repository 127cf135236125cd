// Unpacking an update package: a tar archive (gzip-compressed or not) of the program's install
// tree. Nothing is written outside the destination: absolute names, ".." components, links that
// lead out of the tree, writes through links, hard links and special files are refused. Files and
// folders keep their owner's permission bits and the read and execute bits of the others, never a
// write bit of the group or the others, nor a set-id or sticky bit.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace kavro {

// Unpacks `archive` into `destination`, an empty directory. On a failure the destination is left
// as it stands (the caller removes it).
Result<void> unpack_install_archive(const std::filesystem::path& archive,
                                    const std::filesystem::path& destination);

}  // namespace kavro
