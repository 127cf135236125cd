// The arguments of one command call, taken from its JSON object by the shell's rules: a required
// kind fails when its key is absent ("missing required key") or its value has the wrong type or
// range ("invalid args"); optional kinds read an absent key and null alike as none; further keys
// are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

// allowConnect, allowSwitchNode, allowAddProxyRules, allowAddDirectRules, allowDisconnect.
inline constexpr std::array<std::string_view, 5> kAgentPermissionKeys = {
    "allowConnect", "allowSwitchNode", "allowAddProxyRules", "allowAddDirectRules", "allowDisconnect"};

class CommandArgs {
public:
    // Both are referenced, not copied: they must outlive this object.
    CommandArgs(std::string_view command, const Json& object) : command_(command), object_(&object) {}

    std::string_view command() const { return command_; }
    // The whole argument object, for readers of their own (the agent permissions).
    const Json& arguments() const { return *object_; }

    Result<std::string> text(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    Result<std::optional<std::uint16_t>> optional_port(std::string_view key) const;
    Result<std::optional<std::uint64_t>> optional_count(std::string_view key) const;
    Result<std::optional<Json>> optional_value(std::string_view key) const;
    Result<std::vector<std::string>> list_of_texts(std::string_view key) const;
    Result<std::vector<Json>> list_of_values(std::string_view key) const;

    Error missing_key(std::string_view key) const;
    Error invalid(std::string_view key, std::string_view reason) const;

private:
    // The value under `key`; nullptr when the key is absent.
    const Json* find(std::string_view key) const;

    std::string_view command_;
    const Json* object_;
};

// How the reader names a value it did not expect: "string \"yes\"", "integer `-5`", "null".
std::string describe_json_value(const Json& value);

}  // namespace kavro
