/*
 * Converts agents and their permissions to and from JSON. The five flags go through one table of
 * member pointers, matched by index with kAgentPermissionKeys, so writers and readers agree on
 * which key sets which flag. Stored records are read by field position and settled in one closing
 * call, while the command argument is walked by hand because its error texts depend on what is
 * found first.
 */
#include "agents/agent_records.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "agents/record_fields.h"
#include "core/command_args.h"

namespace kavro {

using mcp_records::finish;
using mcp_records::optional_ordered;
using mcp_records::optional_sorted;
using mcp_records::RecordFields;

namespace {

constexpr std::string_view kPermissionsArgument = "permissions";

// Entry i must be the member that kAgentPermissionKeys[i] names; a reordering on one side would
// still compile and swap permissions. The array form of the command argument follows this order
// too: [true,false,false,false,false] sets allowConnect alone.
constexpr std::array<bool AgentPermissions::*, 5> kPermissionMembers = {
    &AgentPermissions::allowConnect, &AgentPermissions::allowSwitchNode,
    &AgentPermissions::allowAddProxyRules, &AgentPermissions::allowAddDirectRules,
    &AgentPermissions::allowDisconnect};

std::string invalid_type(const Json& found, std::string_view expected) {
    return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

}  // namespace

// The order of insertion is the order in the file, so the key table decides it.
OrderedJson record_json(const AgentPermissions& p) {
    OrderedJson o = OrderedJson::object();
    for (std::size_t i = 0; i < kPermissionMembers.size(); ++i)
        o[std::string(kAgentPermissionKeys[i])] = p.*kPermissionMembers[i];
    return o;
}

OrderedJson record_json(const McpAgent& a) {
    OrderedJson o = OrderedJson::object();
    o["id"] = a.id;
    o["name"] = a.name;
    o["clientType"] = a.clientType;
    o["tokenHash"] = a.tokenHash;
    o["tokenPreview"] = a.tokenPreview;
    o["scopes"] = a.scopes;
    o["permissions"] = record_json(a.permissions);
    o["createdAt"] = a.createdAt;
    o["lastUsedAt"] = optional_ordered(a.lastUsedAt);
    o["revokedAt"] = optional_ordered(a.revokedAt);
    return o;
}

Json to_json(const AgentPermissions& p) {
    Json o = Json::object();
    for (std::size_t i = 0; i < kPermissionMembers.size(); ++i)
        o[std::string(kAgentPermissionKeys[i])] = p.*kPermissionMembers[i];
    return o;
}

Json to_json(const McpAgent& a) {
    return Json{{"id", a.id},
                {"name", a.name},
                {"clientType", a.clientType},
                {"tokenHash", a.tokenHash},
                {"tokenPreview", a.tokenPreview},
                {"scopes", a.scopes},
                {"permissions", to_json(a.permissions)},
                {"createdAt", a.createdAt},
                {"lastUsedAt", optional_sorted(a.lastUsedAt)},
                {"revokedAt", optional_sorted(a.revokedAt)}};
}

// The key list sets the numbering, so f.boolean(i) reads the key that belongs to member i.
Result<AgentPermissions> read_agent_permissions(const OrderedJson& value) {
    RecordFields f(value, {kAgentPermissionKeys[0], kAgentPermissionKeys[1], kAgentPermissionKeys[2],
                           kAgentPermissionKeys[3], kAgentPermissionKeys[4]});
    AgentPermissions p;
    for (std::size_t i = 0; i < kPermissionMembers.size(); ++i) p.*kPermissionMembers[i] = f.boolean(i);
    return finish(f, p);
}

Result<McpAgent> read_mcp_agent(const OrderedJson& value) {
    // The numbers in the reads below are positions in this list. A key inserted in the middle
    // shifts every later one, so both have to change together.
    RecordFields f(value, {"id", "name", "clientType", "tokenHash", "tokenPreview", "scopes", "permissions",
                           "createdAt", "lastUsedAt", "revokedAt"});
    McpAgent a;
    a.id = f.text(0);
    a.name = f.text(1);
    a.clientType = f.text(2);
    a.tokenHash = f.text(3);
    a.tokenPreview = f.text(4);
    a.scopes = f.texts(5);
    // The nested object has its own key list and goes through the permissions reader.
    a.permissions =
        f.record<AgentPermissions>(6, [](const OrderedJson& v) { return read_agent_permissions(v); });
    a.createdAt = f.u64(7);
    a.lastUsedAt = f.optional_u64(8);
    a.revokedAt = f.optional_u64(9);
    // The reads above return plain values with no result to test, so success or failure is decided
    // here, after the last of them.
    return finish(f, std::move(a));
}

Result<AgentPermissions> read_agent_permissions_argument(std::string_view command, const Json& arguments) {
    const CommandArgs args(command, arguments);
    // Arguments that are not an object are reported like an absent key. A key that is present with
    // null is not missing; it ends in the type error at the bottom.
    const auto given = arguments.is_object() ? arguments.find(kPermissionsArgument) : arguments.end();
    if (!arguments.is_object() || given == arguments.end()) return args.missing_key(kPermissionsArgument);
    const Json& v = *given;
    AgentPermissions p;
    if (v.is_object()) {
        // Wrong values are found before missing ones; the first missing key is named.
        for (std::size_t i = 0; i < kPermissionMembers.size(); ++i) {
            auto it = v.find(kAgentPermissionKeys[i]);
            // Left for the second loop, so {"allowConnect": 1} is reported for its number and not
            // for the four absent keys.
            if (it == v.end()) continue;
            if (!it->is_boolean()) return args.invalid(kPermissionsArgument, invalid_type(*it, "a boolean"));
            p.*kPermissionMembers[i] = it->get<bool>();
        }
        // Only the five known keys are looked up, so extra members of the object are ignored.
        for (std::string_view key : kAgentPermissionKeys) {
            if (!v.contains(key))
                return args.invalid(kPermissionsArgument, "missing field `" + std::string(key) + "`");
        }
        return p;
    }
    // The elements, at most the first five, are checked before the length: [true, 1] fails for the
    // 1, [true, true] for its length of 2, and six booleans for their length of 6.
    if (v.is_array()) {
        const std::size_t n = v.size();
        for (std::size_t i = 0; i < std::min(n, kPermissionMembers.size()); ++i) {
            if (!v[i].is_boolean())
                return args.invalid(kPermissionsArgument, invalid_type(v[i], "a boolean"));
            p.*kPermissionMembers[i] = v[i].get<bool>();
        }
        if (n < kPermissionMembers.size())
            return args.invalid(
                kPermissionsArgument,
                "invalid length " + std::to_string(n) + ", expected struct AgentPermissions with 5 elements");
        if (n > kPermissionMembers.size())
            return args.invalid(kPermissionsArgument,
                                "invalid length " + std::to_string(n) + ", expected fewer elements in array");
        return p;
    }
    // Reached by null, strings, numbers and booleans.
    return args.invalid(kPermissionsArgument, invalid_type(v, "struct AgentPermissions"));
}

}  // namespace kavro
