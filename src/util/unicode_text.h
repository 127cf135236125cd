// Unicode white space inside UTF-8 strings, and ASCII case folding.
//
// Bytes that do not form valid UTF-8 are never white space, so damaged input is handled without
// ever failing.
#pragma once

#include <string>
#include <string_view>

namespace kavro {

// The characters with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// The text without Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

bool contains_unicode_whitespace(std::string_view text);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace kavro
