// Reads of a JSON value that check its shape on the way. Through operator[] of a const value, a
// key that an object lacks or a position past an array's end is undefined behaviour (a crash, or
// a read of freed memory, in place of the assertion that would have said what was wrong); through
// a mutable one it quietly inserts a null into the answer the test then prints. json_at fails the
// running test with the step that is missing and the whole value, and gives null, so that the
// test's own assertion on it fails readably as well.
#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "util/json.h"

namespace kavro::testing {

// One step into a value: an object's key or an array's position.
class JsonStep {
  public:
    JsonStep(const char* key) : step_(std::string_view(key)) {}
    JsonStep(std::string_view key) : step_(key) {}
    JsonStep(const std::string& key) : step_(std::string_view(key)) {}
    template <std::integral Index>
    JsonStep(Index index) : step_(static_cast<std::size_t>(index)) {}

    const std::string_view* key() const { return std::get_if<std::string_view>(&step_); }
    const std::size_t* index() const { return std::get_if<std::size_t>(&step_); }

  private:
    std::variant<std::string_view, std::size_t> step_;
};

// Both kinds of JSON value the program makes. Only these: an argument of another type would be
// converted into a temporary value, and the reference answered would outlive it.
template <typename Value>
concept JsonValue = std::same_as<Value, Json> || std::same_as<Value, OrderedJson>;

// The value at `path` in `value`, e.g. json_at(answer, {"value", "nodes", 0, "id"}). Where `value`
// has no such path: a failure of the running test at the caller's line, and null.
template <JsonValue Value>
const Value& json_at(const Value& value, std::initializer_list<JsonStep> path,
                     std::source_location where = std::source_location::current());
// The same with the path kept elsewhere.
template <JsonValue Value>
const Value& json_at(const Value& value, std::span<const JsonStep> path,
                     std::source_location where = std::source_location::current());

}  // namespace kavro::testing
