// The nine tools that the local MCP service offers agents, as "tools/list" shows them: name,
// English description and the JSON Schema of the arguments. The same for every caller.
#pragma once

#include "util/json.h"

namespace kavro {

// A new array of the nine tool objects, in the service's fixed order. Reads no state.
Json mcp_tool_catalog();

}  // namespace kavro
