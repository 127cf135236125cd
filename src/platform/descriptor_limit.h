// How many files and sockets the process may hold open at once.
#pragma once

#include <cstdint>
#include <optional>

namespace kavro {

// Raises the process's own limit on open descriptors to the most the system grants it (the soft
// limit to the hard one), so that a burst of local connections does not leave the program unable
// to open its own files. Gives the limit in force afterwards; a refusal leaves the old limit.
std::uint64_t raise_descriptor_limit();

struct DescriptorUse {
    std::uint64_t limit = 0;   // the limit in force
    std::uint64_t in_use = 0;  // descriptors open now
};

// The process's descriptors now, or none when they cannot be counted (counting takes one).
std::optional<DescriptorUse> descriptor_use();

}  // namespace kavro
