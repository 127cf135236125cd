// The system's preferred random source, for secrets (agent tokens).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kavro {

// Fills `out` completely. Returns 0 on success, else the source's failure status (a system error
// number here), with `out` not to be used.
std::uint32_t fill_system_random(std::span<unsigned char> out);

}  // namespace kavro
