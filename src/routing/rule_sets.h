// The domestic rule sets of smart split: "geosite-cn.srs" and "chnroutes.txt" in the rules
// folder of the data directory (seeded from the installed copies, refreshed from the public
// sources at most once a day), the manifest "rules-manifest.json", and the built-in domestic
// domain-suffix list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kavro {

// The considered lines of a rule list: each trimmed of Unicode white space, empty lines and
// lines beginning with "#" skipped.
std::vector<std::string_view> rule_text_lines(std::string_view text);

// True when every considered line is a canonical IPv4 block ("a.b.c.d/n", n up to 32) and there
// are at least 1,000 of them.
bool validate_chnroutes_text(std::string_view text);

}  // namespace kavro
