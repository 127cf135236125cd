// How many files and sockets the process may hold open at once.
#pragma once

#include <cstdint>

namespace kavro {

// Raises the process's own limit on open descriptors to the most the system grants it (the soft
// limit to the hard one), so that a burst of local connections does not leave the program unable
// to open its own files. Gives the limit in force afterwards; a refusal leaves the old limit.
std::uint64_t raise_descriptor_limit();

}  // namespace kavro
