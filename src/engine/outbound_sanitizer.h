// The one whitelist for engine outbounds. Every outbound that reaches an engine document, a
// stored subscription or a chain passes through `sanitize_outbound`; anything it does not know
// is dropped, and so is every member the engine does not accept for the outbound's protocol (or
// transport type), since the engine refuses the whole document over one such member. Pure; any
// thread may call it.
#pragma once

#include "util/json.h"
#include "util/result.h"

namespace kavro {

// Returns a new outbound object holding only the whitelisted members that pass their checks, or
// one of three refusal texts (not an object; protocol not allowed; server not public or port out
// of range). `allow_detour` lets a "chain-exit" outbound keep its detour through "chain-entry".
// The input is never modified.
Result<Json> sanitize_outbound(const Json& outbound, bool allow_detour);

}  // namespace kavro
