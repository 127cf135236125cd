// The outbound sanitiser on any JSON value a subscription or an agent could hand it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/outbound_sanitizer.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = kavro::parse_json(text);
    if (!value) return 0;
    for (bool detour : {false, true}) {
        if (auto clean = kavro::sanitize_outbound(*value, detour)) (void)kavro::dump_compact(*clean);
    }
    return 0;
}
