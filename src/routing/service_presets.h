// The verified service presets that a proposal may name with the rule type "service_preset".
#pragma once

#include <string_view>
#include <vector>

#include "routing/policy_records.h"

namespace kavro {

// The manifest compiled into the program (JSON text, CRLF line ends). Its "presets" object is
// keyed by preset id and uses the alias keys "recommendedOutbound" and "sourceDoc".
std::string_view service_preset_manifest();

// The presets of a manifest text: from a "presets" array in array order, from a "presets" object
// in ascending key order. Entries that do not read as a ServicePreset are skipped; text that is
// not JSON or has no usable "presets" gives none. Never fails.
std::vector<ServicePreset> list_service_presets(std::string_view manifest_text);

}  // namespace kavro
