// JSON helpers over nlohmann/json.
//
// `Json` keeps object keys in ascending order: use it for every object the program assembles
// itself (command answers, engine documents). `OrderedJson` keeps insertion order: use it for
// record types that are written with their members in declaration order.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kavro {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// How deep arrays and objects may nest in text read from outside. Deeper text is refused before any
// value is built: copying, comparing and writing a value recurse once per level, so a value nested
// a hundred thousand deep would end the process on its stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// At most this many characters of an outside value are quoted back in an error text.
inline constexpr std::size_t kMaxQuotedCharacters = 200;

// An outside value as an error text quotes it: the first kMaxQuotedCharacters characters (Unicode
// scalar values) of `text`, with "…" when cut, each sequence of bytes that is not UTF-8 read as
// U+FFFD. The quote reads the same in a log, in a JSON answer and on the page, whatever was sent.
std::string quoted_excerpt(std::string_view text);

// Whether `text` nests arrays and objects deeper than `limit` (brackets inside strings do not
// count). Reads the text once; builds nothing.
bool nests_deeper_than(std::string_view text, std::size_t limit);

// Writes each \u escape of a lone UTF-16 surrogate half in `text` as \ufffd, in place (the length
// stays): the half then reads as U+FFFD, as a UTF-8 encoder writes it, where the readers below refuse
// the whole text. A text cut inside a surrogate pair, or a JavaScript string holding a half on its
// own, is written so by JSON.stringify. A pair of escapes that make one character, every other
// escape and every other byte stay as they are.
void mend_lone_surrogate_escapes(std::string& text);

// Every parse below takes exactly one JSON value with nothing but white space around it: text nested
// deeper than kMaxJsonDepth, or holding a NUL byte anywhere, is refused (the underlying reader would
// take a NUL for the end of the text and accept whatever it hides behind it). Error texts are valid
// UTF-8 and quote at most kMaxQuotedCharacters of the input.
//
// Lenient parse: any valid JSON text (duplicate keys: the last one wins). Never throws.
Result<Json> parse_json(std::string_view text);
Result<OrderedJson> parse_ordered_json(std::string_view text);

struct StrictJsonOptions {
    // Refuse an object that names the same key twice (at any depth).
    bool reject_duplicate_keys = true;
    // Refuse numbers with a fraction or exponent (and integers outside 64 bits).
    bool integers_only = false;
};

// Strict parse through the SAX interface. The error text names what was refused.
Result<OrderedJson> parse_json_strict(std::string_view text, StrictJsonOptions options = {});

// What parse_json would build from `text`, counted without building it, so that a caller can
// refuse a value too large to hold before paying for it (a value takes up to some hundred bytes
// once built, a text byte or two as JSON text).
struct JsonOutline {
    // Every value at any depth, arrays and objects included (not their keys).
    std::size_t values = 0;
    // The number of elements of an array at the top; none for a value of any other type.
    std::optional<std::size_t> array_elements;
};
// parse_json's error when it would fail.
Result<JsonOutline> outline_json(std::string_view text);

// Serialisation. Pretty output uses two spaces per level and no trailing line break.
// The `try_` forms report text that is not valid UTF-8 as an error; the others replace it.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
Result<std::string> try_dump(const Json& value, int indent = -1);
Result<std::string> try_dump(const OrderedJson& value, int indent = -1);

// Convert between the two object flavours (Json sorts the keys; OrderedJson keeps them).
Json to_sorted(const OrderedJson& value);
OrderedJson to_ordered(const Json& value);

// Typed member access that never throws: no value when the member is absent or has another type.
std::optional<std::string> get_string(const Json& object, std::string_view key);
std::optional<bool> get_bool(const Json& object, std::string_view key);
std::optional<std::int64_t> get_int(const Json& object, std::string_view key);
std::optional<std::uint64_t> get_uint(const Json& object, std::string_view key);

}  // namespace kavro
