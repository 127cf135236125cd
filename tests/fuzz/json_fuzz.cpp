// The JSON readers every boundary uses: lenient, ordered and strict (with and without the integer
// rule), and what the program does next with what they accept (write it out, convert it); and the
// mend of lone surrogate escapes, which must leave no surrogate the readers refuse, change nothing
// in a text they take, and keep the length.
#include <cstddef>
#include <cstdint>
#include <string>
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

    std::string mended(text);
    kavro::mend_lone_surrogate_escapes(mended);
    if (mended.size() != text.size()) __builtin_trap();
    // The reader's words before the input it quotes.
    if (auto read = kavro::parse_json(mended); !read) {
        const std::string& words = read.message();
        if (words.substr(0, words.find("; last read:")).find("invalid string: surrogate") !=
            std::string::npos)
            __builtin_trap();
    }
    if (mended != text && kavro::parse_json(text)) __builtin_trap();
    return 0;
}
