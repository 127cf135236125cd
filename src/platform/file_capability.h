// Capabilities that an executable file grants the process that runs it (file capabilities).
#pragma once

#include <filesystem>

#include "util/result.h"

namespace kavro {

// True when running `program` gives the process CAP_NET_ADMIN in its effective set: the file holds
// the capability as permitted with the effective flag (`setcap cap_net_admin+ep`). False for a file
// without capabilities or one that cannot be read.
bool file_grants_net_admin(const std::filesystem::path& program);

// True when this process may run `program`: its user, or one of its groups, has the execute
// permission (a file a system install keeps for one group is not runnable by anybody else).
bool can_execute(const std::filesystem::path& program);

// Whether `file` carries capabilities at all (any set, any flag).
bool file_has_capabilities(const std::filesystem::path& file);

// Whether this process may give a file capabilities (it holds CAP_SETFCAP).
bool process_can_set_file_capabilities();

// Gives `to` exactly the capabilities `from` carries, as the kernel stores them. Fails with the
// system's words when this process may not, or the file system keeps none.
Result<void> copy_file_capabilities(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kavro
