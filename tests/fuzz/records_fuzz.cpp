// The record readers behind the settings files: "custom-routing.json" (rules, snapshots, plans)
// whole, and the agents, confirmations and audit entries of "mcp-config.json" one by one (the
// arrays of an object, or the value itself); what they accept is written back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/agent_records.h"
#include "agents/confirmation_records.h"
#include "routing/policy_records.h"
#include "util/json.h"

namespace {

void read_records(const kavro::OrderedJson& value) {
    if (auto agent = kavro::read_mcp_agent(value)) (void)kavro::record_json(*agent).dump();
    if (auto pending = kavro::read_pending_confirmation(value)) (void)kavro::record_json(*pending).dump();
    if (auto entry = kavro::read_audit_log_entry(value)) (void)kavro::record_json(*entry).dump();
    if (auto rule = kavro::read_custom_route_rule(value)) (void)kavro::record_json(*rule).dump();
    if (auto plan = kavro::read_routing_plan(value)) (void)kavro::record_json(*plan).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto policy = kavro::parse_routing_policy_state(text)) (void)kavro::record_json(*policy).dump();
    auto value = kavro::parse_json_strict(text);
    if (!value) return 0;
    read_records(*value);
    if (value->is_object()) {
        for (const auto& member : value->items())
            if (member.value().is_array())
                for (const auto& element : member.value()) read_records(element);
    }
    return 0;
}
