// The JSON readers every boundary uses: lenient, ordered and strict (with and without the integer
// rule), and what the program does next with what they accept (write it out, convert it).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto value = kavro::parse_json(text)) {
        (void)kavro::dump_compact(*value);
        (void)kavro::try_dump(*value, 2);
        (void)kavro::to_ordered(*value);
    }
    if (auto value = kavro::parse_ordered_json(text)) (void)kavro::to_sorted(*value);
    if (auto value = kavro::parse_json_strict(text)) (void)kavro::dump_pretty(*value);
    (void)kavro::parse_json_strict(text, {.reject_duplicate_keys = false, .integers_only = true});
    return 0;
}
