/*
 * Checks a JSON configuration against a key table embedded in the program, which gives each known
 * key a type name. decode_strictly starts at the root struct; decode_struct looks up each member's
 * type and hands the value to decode_value, which checks it or goes back into decode_struct,
 * decode_typed or decode_rules for nested data. A dotted path travels down with the value so that
 * an error can say where it arose. The first mismatch throws a Fault, which unwinds the whole walk
 * and becomes the returned text. Nothing is converted or stored: the document is only read, and
 * the table is the only state shared between calls.
 */
#include "schema.h"

#include "duration.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>

namespace standin {

// Generated at build time from engine-keys.json.
extern const char* const kEngineKeysJson;

namespace {

using json = nlohmann::json;
namespace ip = boost::asio::ip;

// Carries a finished error message from any depth of the walk to decode_strictly, which catches
// this type alone. Exceptions of the JSON library are not Faults and would pass through it, so
// checks must establish a value's type before calling get on it.
struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parsed on the first call and kept for the life of the program, so references and pointers into
// it stay valid while the walk recurses. The const return also means operator[] cannot add a
// missing key; names that come from the document are therefore tested with contains first.
const json& table() {
    static const json keys = json::parse(kEngineKeysJson);
    return keys;
}

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// The root has an empty path, so its members get no leading dot: "" and "dns" give "dns", then
// "dns" and "servers" give "dns.servers". Array callers append the index themselves, as in
// "dns.servers[0]".
std::string join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

// Numbers carry their value as well, so 70000 in a uint16 field reads "cannot unmarshal number
// 70000 into Go value of type uint16".
std::string kind_of(const json& v) {
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number " + v.dump();
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
}

[[noreturn]] void wrong_type(const std::string& path, const json& v, const std::string& want) {
    throw Fault(path + ": json: cannot unmarshal " + kind_of(v) + " into Go value of type " + want);
}

[[noreturn]] void invalid(const std::string& path, const std::string& why) {
    throw Fault(path + ": " + why);
}

bool is_duration(const std::string& s) {
    return parse_duration(s).has_value();
}

bool is_prefix(const std::string& s) {
    boost::system::error_code ec;
    (void)ip::make_network_v4(s, ec);
    if (!ec) return true;
    (void)ip::make_network_v6(s, ec);
    return !ec;
}

bool is_address(const std::string& s) {
    boost::system::error_code ec;
    (void)ip::make_address(s, ec);
    return !ec;
}

// Accepts whole numbers from 0 to max. The library stores parsed non-negative integers as
// unsigned, but a value built in code may be signed, hence the second test; its >= 0 check must
// come before the cast, or -1 would turn into a huge number. Fractions such as 80.0 are stored as
// floats and fail both tests.
void unsigned_in(const std::string& path, const json& v, std::uint64_t max, const char* go_type) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return;
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
        static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max)
        return;
    wrong_type(path, v, go_type);
}

void string_or_strings(const std::string& path, const json& v) {
    if (v.is_string()) return;
    if (!v.is_array()) wrong_type(path, v, "[]string");
    for (const auto& e : v)
        if (!e.is_string()) wrong_type(path, e, "string");
}

// Declared ahead because these functions and decode_value call each other. The default arguments
// may appear only here, not again at the definition.
void decode_struct(const std::string& name, const json& v, const std::string& path,
                   const json* also = nullptr, int depth = 0);
void decode_typed(const std::string& category, const json& v, const std::string& path, int depth);
void decode_rules(const std::string& kind, const json& v, const std::string& path, int depth);

void decode_value(const std::string& type, const json& v, const std::string& path, int depth) {
    // This covers members of an object only. A null element in a "typed:", "rules:" or "rule_sets"
    // array reaches an object check instead and is refused.
    if (v.is_null()) return;  // Go leaves the field as it is
    // Bounds the recursion, since struct types may contain themselves. Each nested struct, typed
    // object or rule adds one level; level 64 still passes and 65 is refused.
    if (depth > 64) invalid(path, "nested too deeply");
    if (type == "any") return;
    if (type == "string") {
        if (!v.is_string()) wrong_type(path, v, "string");
    } else if (type == "bool") {
        if (!v.is_boolean()) wrong_type(path, v, "bool");
    } else if (type == "int") {
        // Any integer passes, negative ones included; no range is checked.
        if (!v.is_number_integer()) wrong_type(path, v, "int");
    } else if (type == "uint8") {
        unsigned_in(path, v, 0xFF, "uint8");
    } else if (type == "uint16") {
        unsigned_in(path, v, 0xFFFF, "uint16");
    } else if (type == "uint32") {
        unsigned_in(path, v, 0xFFFFFFFFu, "uint32");
    } else if (type == "uint64") {
        unsigned_in(path, v, std::numeric_limits<std::uint64_t>::max(), "uint64");
    } else if (type == "duration" || type == "duration_or_int") {
        // An integer ends the check here; anything else must be a duration string, as for the
        // plain type.
        if (type == "duration_or_int" && v.is_number_integer()) return;
        if (!v.is_string()) wrong_type(path, v, "string");
        if (!is_duration(v.get<std::string>()))
            invalid(path, "time: invalid duration " + quoted(v.get<std::string>()));
    } else if (type == "fwmark") {
        // A string is accepted without looking at its content; only the numeric form has a range.
        if (v.is_string()) return;
        unsigned_in(path, v, 0xFFFFFFFFu, "uint32");
    } else if (type == "addr") {
        if (!v.is_string()) wrong_type(path, v, "string");
        if (!is_address(v.get<std::string>()))
            invalid(path, "ParseAddr(" + quoted(v.get<std::string>()) + "): unable to parse IP");
    } else if (type == "domain_strategy") {
        if (!v.is_string()) wrong_type(path, v, "string");
        static const std::set<std::string> known = {"",          "as_is",    "prefer_ipv4", "prefer_ipv6",
                                                    "ipv4_only", "ipv6_only"};
        if (!known.count(v.get<std::string>()))
            invalid(path, "unknown domain strategy: " + v.get<std::string>());
    } else if (type == "network") {
        string_or_strings(path, v);
        // A single string is wrapped in an array so that one loop serves both forms. The call
        // above has already proved that every element is a string, which get_ref relies on.
        for (const auto& n : v.is_array() ? v : json::array({v})) {
            const auto& s = n.get_ref<const std::string&>();
            if (s != "tcp" && s != "udp") invalid(path, "unknown network: " + s);
        }
    } else if (type == "resolver") {
        // The object form is read leniently by the engine.
        if (v.is_object()) {
            if (auto s = v.find("server"); s != v.end() && !s->is_null() && !s->is_string())
                wrong_type(join(path, "server"), *s, "string");
            return;
        }
        if (!v.is_string()) wrong_type(path, v, "string");
    } else if (type == "listable") {
        string_or_strings(path, v);
    } else if (type == "listable_uint16") {
        if (v.is_array()) {
            for (const auto& e : v) unsigned_in(path, e, 0xFFFF, "uint16");
        } else {
            unsigned_in(path, v, 0xFFFF, "uint16");
        }
    } else if (type == "prefix" || type == "prefixes") {
        if (type == "prefix" && !v.is_string()) wrong_type(path, v, "string");
        string_or_strings(path, v);
        for (const auto& e : v.is_array() ? v : json::array({v})) {
            if (!is_prefix(e.get<std::string>()))
                invalid(path, "netip.ParsePrefix(" + quoted(e.get<std::string>()) + "): bad prefix");
        }
    } else if (type == "headers") {
        if (!v.is_object()) wrong_type(path, v, "map[string]badoption.Listable[string]");
        for (const auto& [k, h] : v.items()) {
            if (!h.is_null()) string_or_strings(join(path, k), h);
        }
    } else if (type == "strings") {
        // Unlike "listable", a lone string is refused here.
        if (!v.is_array()) wrong_type(path, v, "[]string");
        for (const auto& e : v)
            if (!e.is_string()) wrong_type(path, e, "string");
    } else if (type == "array") {
        if (!v.is_array()) wrong_type(path, v, "[]");
    } else if (type == "object") {
        // Only the outer shape is checked; the members are not looked at.
        if (!v.is_object()) wrong_type(path, v, "struct");
    } else if (type.rfind("struct:", 0) == 0) {
        decode_struct(type.substr(7), v, path, nullptr, depth + 1);
    } else if (type.rfind("typed:", 0) == 0) {
        const std::string category = type.substr(6);
        // A transport is one object, while the other categories are arrays of objects, each
        // reported with its index.
        if (category == "transport") {
            decode_typed(category, v, path, depth + 1);
            return;
        }
        if (!v.is_array()) wrong_type(path, v, "[]");
        for (std::size_t i = 0; i < v.size(); ++i)
            decode_typed(category, v[i], path + "[" + std::to_string(i) + "]", depth + 1);
    } else if (type.rfind("rules:", 0) == 0) {
        if (!v.is_array()) wrong_type(path, v, "[]");
        for (std::size_t i = 0; i < v.size(); ++i)
            decode_rules(type.substr(6), v[i], path + "[" + std::to_string(i) + "]", depth + 1);
    } else if (type == "rule_sets") {
        if (!v.is_array()) wrong_type(path, v, "[]");
        for (std::size_t i = 0; i < v.size(); ++i) {
            const json& set = v[i];
            const std::string at = path + "[" + std::to_string(i) + "]";
            if (!set.is_object()) wrong_type(at, set, "option.RuleSet");
            // An absent or null type means "inline". The kind then selects a second struct of the
            // table, whose keys are allowed in addition to those of RuleSet.
            std::string kind = "inline";
            if (auto t = set.find("type"); t != set.end() && !t->is_null()) {
                if (!t->is_string()) wrong_type(join(at, "type"), *t, "string");
                kind = t->get<std::string>();
            }
            const json& kinds = table()["rule_sets"];
            if (!kinds.contains(kind)) invalid(at, "unknown rule-set type: " + kind);
            decode_struct("RuleSet", set, at, &table()["structs"][kinds[kind].get<std::string>()], depth + 1);
        }
    } else {
        // A type name added to the table needs a branch above; without one, any non-null value
        // under such a key ends here.
        invalid(path, "stand-in key table names an unknown type " + quoted(type));
    }
}

// `keys` (a struct of the table) plus the members of `also`, each value by its type.
void decode_struct(const std::string& name, const json& v, const std::string& path, const json* also,
                   int depth) {
    const json& structs = table()["structs"];
    if (!structs.contains(name)) invalid(path, "stand-in key table has no " + name);
    if (!v.is_object()) wrong_type(path, v, "option." + name);
    const json& keys = structs[name];
    // nlohmann::json iterates object members in key order, so with several bad members the one
    // whose key sorts first is reported, whatever its place in the document.
    for (const auto& [key, value] : v.items()) {
        const json* type = nullptr;
        if (auto it = keys.find(key); it != keys.end()) type = &*it;
        // The struct's own entry wins when both sets name the same key.
        if (!type && also) {
            if (auto it = also->find(key); it != also->end()) type = &*it;
        }
        if (!type) invalid(path, "json: unknown field " + quoted(key));
        decode_value(type->get<std::string>(), value, join(path, key), depth);
    }
}

// An object whose `type` chooses its options: inbounds, outbounds, endpoints, DNS servers and
// transports.
void decode_typed(const std::string& category, const json& v, const std::string& path, int depth) {
    if (!v.is_object()) wrong_type(path, v, "option." + category);
    std::string type;
    if (auto t = v.find("type"); t != v.end() && !t->is_null()) {
        if (!t->is_string()) wrong_type(join(path, "type"), *t, "string");
        type = t->get<std::string>();
    }
    const json& names = table()["categories"][category];
    // An absent or null type is looked up as an empty name, so the table decides per category
    // whether leaving it out is allowed.
    if (!names.contains(type)) {
        if (type.empty()) invalid(path, "missing " + category + " type");
        invalid(path,
                "unknown " + std::string(category == "dns" ? "DNS server" : category) + " type: " + type);
    }
    // These keys sit beside the options of every type. A transport has no common "tag", so one is
    // accepted there only if its own struct lists it.
    json common = {{"type", "string"}};
    if (category != "transport") common["tag"] = "string";
    decode_struct(names[type].get<std::string>(), v, path, &common, depth);
}

// A route or DNS rule: its conditions and the keys of its action, as one object. Logical rules
// hold sub-rules of the same kind.
void decode_rules(const std::string& kind, const json& v, const std::string& path, int depth) {
    // Sub-rules recurse straight into this function without passing decode_value, so the limit has
    // to be tested here too.
    if (depth > 64) invalid(path, "nested too deeply");
    if (!v.is_object()) wrong_type(path, v, "option.Rule");
    std::string type = "default";
    if (auto t = v.find("type"); t != v.end() && !t->is_null()) {
        if (!t->is_string()) wrong_type(join(path, "type"), *t, "string");
        type = t->get<std::string>();
        if (type.empty()) type = "default";
    }
    if (type != "default" && type != "logical") invalid(path, "unknown rule type: " + type);
    std::string action = "route";
    if (auto a = v.find("action"); a != v.end() && !a->is_null()) {
        if (!a->is_string()) wrong_type(join(path, "action"), *a, "string");
        if (!a->get<std::string>().empty()) action = a->get<std::string>();
    }
    // Any kind other than "dns" uses the route actions.
    const json& actions = table()[kind == "dns" ? "dns_actions" : "route_actions"];
    if (!actions.contains(action))
        invalid(path,
                std::string(kind == "dns" ? "unknown DNS rule action: " : "unknown rule action: ") + action);
    // The entry is a struct name, optionally ending in '*'. "Foo" adds Foo's keys and refuses
    // others, "Foo*" adds them and skips others, "*" alone adds none and skips others, and an
    // empty entry adds none and refuses others. Keys that are known are still checked by type in
    // the lenient forms.
    std::string options = actions[action].get<std::string>();
    // The reject and route-options actions (and those the table does not describe) are read
    // leniently: keys the rule does not know are left to them.
    const bool lenient = !options.empty() && options.back() == '*';
    if (lenient) options.pop_back();

    json extra = {{"type", "string"}, {"action", "string"}};
    if (!options.empty()) {
        for (const auto& [key, t] : table()["structs"][options].items()) extra[key] = t;
    }
    // Logical rules use the same struct for both kinds; there the kind matters only for the action
    // table and the sub-rules.
    const std::string rule_struct = type == "logical" ? "RawLogicalRule"
                                    : kind == "dns"   ? "RawDefaultDNSRule"
                                                      : "RawDefaultRule";
    const json& keys = table()["structs"][rule_struct];
    for (const auto& [key, value] : v.items()) {
        const json* t = nullptr;
        if (auto it = keys.find(key); it != keys.end()) t = &*it;
        if (!t) {
            if (auto it = extra.find(key); it != extra.end()) t = &*it;
        }
        if (!t) {
            if (lenient) continue;
            invalid(path, "json: unknown field " + quoted(key));
        }
        const std::string field = t->get<std::string>();
        // "subrules" is handled here because decode_value does not know it and has no kind to pass
        // on.
        if (field == "subrules") {
            if (value.is_null()) continue;
            if (!value.is_array()) wrong_type(join(path, key), value, "[]option.Rule");
            for (std::size_t i = 0; i < value.size(); ++i)
                decode_rules(kind, value[i], join(path, key) + "[" + std::to_string(i) + "]", depth + 1);
        } else {
            decode_value(field, value, join(path, key), depth);
        }
    }
}

}  // namespace

// Returns nothing when the document conforms, otherwise the text of the first mismatch.
std::optional<std::string> decode_strictly(const json& document) {
    try {
        decode_struct("Options", document, "");
    } catch (const Fault& f) {
        std::string what = f.what();
        // Errors at the root have an empty path and so begin with ": ". Removing it turns ": json:
        // unknown field "x"" into "decode config: json: unknown field "x"".
        if (what.rfind(": ", 0) == 0) what.erase(0, 2);
        return "decode config: " + what;
    }
    return std::nullopt;
}

const std::string& key_table_release() {
    static const std::string release = table()["release"].get<std::string>();
    return release;
}

}  // namespace standin
