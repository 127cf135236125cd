// UTF-8 conversions for downloaded lists and rule texts, beside the white-space
// rules of util/unicode_text.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavro {

// Decodes as UTF-8, each invalid sequence becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The same, appended to `out`.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// Splits at runs of Unicode white space; no empty fields. Invalid bytes are never white space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// Equal after ASCII lower-casing; every other byte must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace kavro
