// Text helpers that count and classify Unicode scalar values inside UTF-8 strings.
//
// Bytes that do not form valid UTF-8 are never white space and count as one character each, so
// damaged input is measured and cut without ever failing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro {

// The Unicode White_Space property (the same set as Rust's `char::is_whitespace`).
bool is_unicode_whitespace(char32_t c);

// The text without Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

bool contains_unicode_whitespace(std::string_view text);

// Number of Unicode scalar values in `text`.
std::size_t count_chars(std::string_view text);

// The first `max_chars` Unicode scalar values of `text` (all of it when it is shorter).
std::string cut_chars(std::string_view text, std::size_t max_chars);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace kavro
