/*
 * Follows a path through a JSON value, testing the kind and the bounds before each access. The
 * initializer-list form wraps its steps in a span and hands over to the span form, which does the
 * walk. On a miss that form builds its message from path_text, for the steps, and shown, for the
 * value.
 */
#include "support/json_reads.h"

#include <gtest/gtest.h>

namespace kavro::testing {

namespace {

// Enough of the value to see what came instead, without flooding the log with a large answer.
constexpr std::size_t kShownBytes = 2000;

template <JsonValue Value>
std::string shown(const Value& value) {
    // Bytes that are not valid UTF-8 are replaced; the default handler would throw, and the report
    // of the failure would be lost.
    std::string text = value.dump(-1, ' ', false, Value::error_handler_t::replace);
    if (text.size() > kShownBytes) text = text.substr(0, kShownBytes) + "…";
    return text;
}

std::string path_text(std::span<const JsonStep> path, std::size_t steps) {
    std::string text;
    for (const JsonStep& step : path) {
        if (steps-- == 0) break;
        if (const auto* key = step.key())
            text += "[\"" + std::string(*key) + "\"]";
        else
            text += "[" + std::to_string(*step.index()) + "]";
    }
    return text;
}

}  // namespace

template <JsonValue Value>
const Value& json_at(const Value& value, std::initializer_list<JsonStep> path, std::source_location where) {
    return json_at(value, std::span<const JsonStep>(path.begin(), path.size()), where);
}

template <JsonValue Value>
const Value& json_at(const Value& value, std::span<const JsonStep> path, std::source_location where) {
    // Static, so that the reference returned after a miss stays valid.
    static const Value missing;
    const Value* at = &value;
    std::size_t taken = 0;
    for (const JsonStep& step : path) {
        const Value* next = nullptr;
        if (const auto* key = step.key()) {
            if (at->is_object()) {
                auto found = at->find(*key);
                if (found != at->end()) next = &*found;
            }
        } else if (at->is_array() && *step.index() < at->size()) {
            next = &(*at)[*step.index()];
        }
        // Counted before the test, so that on a miss `taken` includes the missing step. If "id" is
        // missing in {"nodes", 0, "id"}, taken is 3: the message names all three steps, then the
        // type of ["nodes"][0].
        ++taken;
        if (!next) {
            ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
                << "the value has no " << path_text(path, taken) << " ("
                << (taken == 1 ? std::string("the value") : path_text(path, taken - 1)) << " is "
                << at->type_name() << "): " << shown(value);
            return missing;
        }
        at = next;
    }
    return *at;
}

// The templates are defined in this source file, so other sources can link only against the types
// instantiated here.
template const Json& json_at(const Json&, std::initializer_list<JsonStep>, std::source_location);
template const Json& json_at(const Json&, std::span<const JsonStep>, std::source_location);
template const OrderedJson& json_at(const OrderedJson&, std::initializer_list<JsonStep>,
                                    std::source_location);
template const OrderedJson& json_at(const OrderedJson&, std::span<const JsonStep>, std::source_location);

}  // namespace kavro::testing
