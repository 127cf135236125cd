/*
 * Turns the JSON argument object of a command call into typed C++ values, or into an error text
 * that names the command, the key and the cause. The readers share one path: `find` looks the key
 * up, the JSON kind is checked where one is asked for, and the value is copied out. Failures are
 * returned rather than thrown, so a kind check has to come before its `get`, which throws on a
 * mismatch.
 */
#include "core/command_args.h"

namespace kavro {

namespace {

std::string invalid_type(const Json& found, std::string_view expected) {
    return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

// An integer without a sign, however the reader stored it.
std::optional<std::uint64_t> non_negative(const Json& v) {
    // Unsigned storage is tested first because `is_number_integer` is true for both storages, and
    // a value above the int64 range read as int64 would come out negative.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

std::string describe_json_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + dump_compact(v) + "`";
        case Json::value_t::string:
            return "string " + quoted_excerpt(dump_compact(v));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        // Binary and discarded values, the remaining kinds of the JSON library.
        default:
            return "value";
    }
}

Error CommandArgs::missing_key(std::string_view key) const {
    return fail("command " + std::string(command_) + " missing required key " + std::string(key));
}

// For a command `c`, `text("name")` on the value 5 yields "invalid args `name` for command `c`:
// invalid type: integer `5`, expected a string".
Error CommandArgs::invalid(std::string_view key, std::string_view reason) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                "`: " + std::string(reason));
}

// Arguments that are not an object count as having no keys, so required readers report a missing
// key and optional ones answer none. The pointer leads into the referenced object and must not be
// kept past a change to it.
const Json* CommandArgs::find(std::string_view key) const {
    if (!object_->is_object()) return nullptr;
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
}

Result<std::string> CommandArgs::text(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing_key(key);
    if (!v->is_string()) return invalid(key, invalid_type(*v, "a string"));
    return v->get<std::string>();
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing_key(key);
    if (!v->is_boolean()) return invalid(key, invalid_type(*v, "a boolean"));
    return v->get<bool>();
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return invalid(key, invalid_type(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<bool>();
    if (!v->is_boolean()) return invalid(key, invalid_type(*v, "a boolean"));
    return std::optional<bool>(v->get<bool>());
}

Result<std::optional<std::uint16_t>> CommandArgs::optional_port(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::uint16_t>();
    // 0 to 65535 pass. 70000 and -5 fall through to the "invalid value" error below, while the
    // string "80" or a fraction is reported as an invalid type.
    if (auto n = non_negative(*v); n && *n <= 65535)
        return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*n));
    if (v->is_number_integer())
        return invalid(key, "invalid value: " + describe_json_value(*v) + ", expected u16");
    return invalid(key, invalid_type(*v, "u16"));
}

Result<std::optional<std::uint64_t>> CommandArgs::optional_count(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::uint64_t>();
    if (auto n = non_negative(*v)) return std::optional<std::uint64_t>(*n);
    // Only a negative integer gets this far, since `non_negative` accepts the others.
    if (v->is_number_integer())
        return invalid(key, "invalid value: " + describe_json_value(*v) + ", expected u64");
    return invalid(key, invalid_type(*v, "u64"));
}

Result<std::optional<Json>> CommandArgs::optional_value(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<Json>();
    return std::optional<Json>(*v);
}

Result<std::vector<std::string>> CommandArgs::list_of_texts(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing_key(key);
    if (!v->is_array()) return invalid(key, invalid_type(*v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        // One wrong element fails the whole list; the error describes that element but not its
        // position.
        if (!e.is_string()) return invalid(key, invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

Result<std::vector<Json>> CommandArgs::list_of_values(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing_key(key);
    if (!v->is_array()) return invalid(key, invalid_type(*v, "a sequence"));
    // Elements of mixed kinds, nulls included, are copied as they are.
    return std::vector<Json>(v->begin(), v->end());
}

}  // namespace kavro
