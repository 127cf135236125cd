// Refuses requests of the local MCP endpoint that a web page could have sent: a Host that does not
// name this machine (DNS rebinding) or an Origin other than the window's own page.
#pragma once

#include <string>
#include <unordered_map>

#include "util/result.h"

namespace kavro {

// Host must be 127.0.0.1, localhost or [::1] (any port, any letter case); an Origin, when present
// and not blank, must be a URL on the page's own host. The refusal texts begin with
// "MISSING_HOST", "FORBIDDEN_HOST" or "FORBIDDEN_ORIGIN". Reads nothing but the headers.
Result<void> guard_local_request(const std::unordered_map<std::string, std::string>& headers);

}  // namespace kavro
