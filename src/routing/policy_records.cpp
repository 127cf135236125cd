/*
 * Converts the routing policy's records between JSON and structs, in both directions. Each reader
 * hands `RecordFields` a table of member names, then pulls the members out by their index in that
 * table, and `finish` turns the outcome into the record or the first refusal. Readers of larger
 * records call the readers of the records they contain, so one bad rule deep inside a plan refuses
 * the whole policy state. The `record_json` writers emit the members in the same order as the
 * readers' tables and under their main names, so what they write can be read back. Types and
 * shapes are checked here, but not whether a text such as a rule type or an outbound is a known
 * one.
 */
#include "routing/policy_records.h"

#include <chrono>
#include <initializer_list>

namespace kavro {
namespace {

// The views are kept as they are, so the names must outlive the reader; the string literals in the
// tables below do.
struct DeclaredMember {
    // The main name: looked up first, and the one that refusals mention even when the input used
    // an alias.
    std::string_view name;
    // Other names accepted in the object form; they play no part in the array form, which goes by
    // position.
    std::vector<std::string_view> aliases;
};

// Locates the declared members of one record in an object or in the array form, and converts
// them one by one. The first refusal is kept; later conversions then do nothing.
class RecordFields {
  public:
    // The last `optional_tail` members may be left out of the array form.
    RecordFields(const OrderedJson& value, std::initializer_list<DeclaredMember> members,
                 std::size_t optional_tail = 0) {
        members_.assign(members.begin(), members.end());
        // Sized before any refusal can return, because the optional getters index `slots_` before
        // they look at `ok()`.
        slots_.assign(members_.size(), nullptr);
        if (value.is_array()) {
            // A plan has 19 members and an optional tail of 1, so arrays of 18 or 19 pass, and one
            // of 17 is refused with "expected an array of 18 to 19 members, found 17".
            const std::size_t fewest = members_.size() - optional_tail;
            if (value.size() < fewest || value.size() > members_.size()) {
                error_ = "expected an array of " +
                         (optional_tail == 0 ? std::string() : std::to_string(fewest) + " to ") +
                         std::to_string(members_.size()) + " members, found " + std::to_string(value.size());
                return;
            }
            // Runs to the array's size, not the table's: the slots of an omitted tail stay null
            // and count as missing members.
            for (std::size_t i = 0; i < value.size(); ++i) slots_[i] = &value[i];
            return;
        }
        if (!value.is_object()) {
            error_ = "expected an object";
            return;
        }
        // Goes through the declared members, not the input's, so members of the object that no
        // table names are ignored without a refusal.
        for (std::size_t i = 0; i < members_.size(); ++i) {
            const DeclaredMember& m = members_[i];
            if (auto it = value.find(m.name); it != value.end()) slots_[i] = &*it;
            for (std::string_view alias : m.aliases) {
                auto it = value.find(alias);
                if (it == value.end()) continue;
                // Catches the main name together with an alias, and two aliases together. A slot
                // counts as filled even when it points at a JSON null, so `"ruleType": null`
                // beside `"type"` is refused too.
                if (slots_[i] != nullptr) {
                    error_ = "member \"" + std::string(m.name) + "\" given twice";
                    return;
                }
                slots_[i] = &*it;
            }
        }
    }

    // The empty text stands for success, so every refusal must set a text that is not empty.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // An explicit null is present but no string, so it is refused as a wrong type and not as a
    // missing member. After a refusal the getters return a placeholder value, which `finish`
    // throws away with the record.
    std::string text(std::size_t i) {
        const OrderedJson* v = required(i);
        if (!v) return {};
        if (!v->is_string()) return wrong_type(i), std::string();
        return v->get<std::string>();
    }
    // Missing and null both mean no value and are no refusal. In the array form a member in the
    // middle still needs its place, so null is the way to leave it out there.
    std::optional<std::string> optional_text(std::size_t i) {
        const OrderedJson* v = slots_[i];
        if (!ok() || v == nullptr || v->is_null()) return std::nullopt;
        if (!v->is_string()) return wrong_type(i), std::nullopt;
        return v->get<std::string>();
    }
    std::uint64_t unsigned_number(std::size_t i) {
        const OrderedJson* v = required(i);
        if (!v) return 0;
        if (v->is_number_unsigned()) return v->get<std::uint64_t>();
        // A JSON value built from a signed integer is not of the unsigned kind even when it is 5,
        // so non-negative signed values are accepted here. Negative numbers and floating-point
        // ones, 3.0 included, are refused.
        if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(v->get<std::int64_t>());
        return wrong_type(i), 0;
    }
    bool boolean(std::size_t i) {
        const OrderedJson* v = required(i);
        if (!v) return false;
        if (!v->is_boolean()) return wrong_type(i), false;
        return v->get<bool>();
    }
    // Keeps "not given" apart from `false`; the caller chooses the default.
    std::optional<bool> optional_boolean(std::size_t i) {
        const OrderedJson* v = slots_[i];
        if (!ok() || v == nullptr || v->is_null()) return std::nullopt;
        if (!v->is_boolean()) return wrong_type(i), std::nullopt;
        return v->get<bool>();
    }
    std::vector<std::string> texts(std::size_t i) {
        std::vector<std::string> out;
        const OrderedJson* v = required(i);
        if (!v) return out;
        if (!v->is_array()) return wrong_type(i), out;
        for (const auto& e : *v) {
            // One element that is no string refuses the whole list; the part collected so far goes
            // out with the refused record.
            if (!e.is_string()) return wrong_type(i), out;
            out.push_back(e.get<std::string>());
        }
        return out;
    }
    // `read` converts one element and returns a `Result`. It builds a `RecordFields` of its own,
    // so an element's refusal reaches this reader only through `nested`.
    template <class T, class Read>
    std::vector<T> records(std::size_t i, Read read) {
        std::vector<T> out;
        const OrderedJson* v = required(i);
        if (!v) return out;
        if (!v->is_array()) return wrong_type(i), out;
        for (const auto& e : *v) {
            auto r = read(e);
            if (!r) return nested(i, r.message()), out;
            out.push_back(std::move(*r));
        }
        return out;
    }
    // The keys are taken as they stand: a plan's key in `pendingPlans` is not compared with the
    // plan's own `planId`.
    template <class T, class Read>
    std::map<std::string, T> record_map(std::size_t i, Read read) {
        std::map<std::string, T> out;
        const OrderedJson* v = required(i);
        if (!v) return out;
        if (!v->is_object()) return wrong_type(i), out;
        for (auto it = v->begin(); it != v->end(); ++it) {
            auto r = read(it.value());
            if (!r) return nested(i, r.message()), out;
            out.emplace(it.key(), std::move(*r));
        }
        return out;
    }
    // For members whose values have no declared shape: only the outer object is checked, and each
    // value is kept as JSON with its keys sorted.
    std::map<std::string, Json> value_map(std::size_t i) {
        std::map<std::string, Json> out;
        const OrderedJson* v = required(i);
        if (!v) return out;
        if (!v->is_object()) return wrong_type(i), out;
        for (auto it = v->begin(); it != v->end(); ++it) out.emplace(it.key(), to_sorted(it.value()));
        return out;
    }
    // The most lenient getter: a missing member and an explicit null both give a JSON null, and no
    // type is refused.
    Json any_value(std::size_t i) {
        const OrderedJson* v = slots_[i];
        if (!ok() || v == nullptr) return nullptr;
        return to_sorted(*v);
    }

  private:
    // Null means the caller must return its placeholder: either an earlier step was refused, or
    // this member is missing and that has just been recorded. Testing `ok()` first is what keeps
    // an earlier refusal from being overwritten.
    const OrderedJson* required(std::size_t i) {
        if (!ok()) return nullptr;
        if (slots_[i] == nullptr) {
            error_ = "missing member \"" + std::string(members_[i].name) + "\"";
            return nullptr;
        }
        return slots_[i];
    }
    void wrong_type(std::size_t i) {
        if (ok()) error_ = "member \"" + std::string(members_[i].name) + "\" has the wrong type";
    }
    // Each level puts its member name in front, so the text reads as a path from the outside in,
    // as in `member "pendingPlans": member "proposedRules": missing member "id"`. The position in
    // a list or the key in a map is not part of it.
    void nested(std::size_t i, const std::string& why) {
        if (ok()) error_ = "member \"" + std::string(members_[i].name) + "\": " + why;
    }

    std::vector<DeclaredMember> members_;
    // Points into the JSON value given to the constructor, one slot per declared member and null
    // where it is missing. That value must outlive this object; the getters return copies, so the
    // finished records do not depend on it.
    std::vector<const OrderedJson*> slots_;
    std::string error_;
};

// Every reader has to end here: the getters report nothing themselves, and a record returned
// directly would carry placeholder values after a refusal.
template <class T>
Result<T> finish(const RecordFields& f, T record) {
    if (!f.ok()) return fail(f.error());
    return record;
}

// Writes null instead of leaving the member out, so that each written object has its full set of
// members; `optional_text` reads the null back as no value.
template <class T>
OrderedJson optional_json(const std::optional<T>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

template <class T>
OrderedJson array_json(const std::vector<T>& items) {
    // Starts as an explicit array so that an empty list is written as `[]`. A default value would
    // be null, which `records` refuses.
    OrderedJson out = OrderedJson::array();
    for (const auto& item : items) out.push_back(record_json(item));
    return out;
}

}  // namespace

Result<CustomRouteRule> read_custom_route_rule(const OrderedJson& value) {
    // A member's place in this table is both its index in the getter calls below and its position
    // in the array form. Moving or inserting one means renumbering the calls, and it changes which
    // arrays can be read.
    RecordFields f(value, {{"id", {}},
                           {"ruleType", {}},
                           {"value", {}},
                           {"outbound", {}},
                           {"sourcePreset", {}},
                           {"note", {}},
                           {"createdBy", {}},
                           {"createdAt", {}}});
    CustomRouteRule r;
    r.id = f.text(0);
    r.ruleType = f.text(1);
    r.value = f.text(2);
    r.outbound = f.text(3);
    r.sourcePreset = f.optional_text(4);
    r.note = f.optional_text(5);
    r.createdBy = f.text(6);
    r.createdAt = f.unsigned_number(7);
    return finish(f, std::move(r));
}

Result<RoutingSnapshot> read_routing_snapshot(const OrderedJson& value) {
    RecordFields f(value, {{"snapshotId", {}},
                           {"policyVersion", {}},
                           {"smartSplit", {}},
                           {"customRules", {}},
                           {"createdAt", {}},
                           {"createdBy", {}},
                           {"reason", {}}});
    RoutingSnapshot s;
    s.snapshotId = f.text(0);
    s.policyVersion = f.unsigned_number(1);
    s.smartSplit = f.boolean(2);
    // The lambda picks the `OrderedJson` overload; the bare function name is overloaded and could
    // not be deduced as the template's argument.
    s.customRules =
        f.records<CustomRouteRule>(3, [](const OrderedJson& e) { return read_custom_route_rule(e); });
    s.createdAt = f.unsigned_number(4);
    s.createdBy = f.text(5);
    s.reason = f.text(6);
    return finish(f, std::move(s));
}

Result<RuleConflict> read_rule_conflict(const OrderedJson& value) {
    RecordFields f(value, {{"ruleType", {}},
                           {"value", {}},
                           {"previousOutbound", {}},
                           {"newOutbound", {}},
                           {"conflictSource", {}},
                           {"description", {}}});
    RuleConflict c;
    c.ruleType = f.text(0);
    c.value = f.text(1);
    c.previousOutbound = f.text(2);
    c.newOutbound = f.text(3);
    c.conflictSource = f.text(4);
    c.description = f.text(5);
    return finish(f, std::move(c));
}

// `namesSmartSplit` may be absent in both forms and then reads as false. It has to stay last,
// since the array form can only leave out members at the end; another optional member would go
// after it, with the tail count raised.
Result<RoutingPlan> read_routing_plan(const OrderedJson& value) {
    RecordFields f(value,
                   {{"planId", {}},
                    {"agentId", {}},
                    {"agentName", {}},
                    {"basePolicyVersion", {}},
                    {"operation", {}},
                    {"targetSmartSplit", {}},
                    {"proposedRules", {}},
                    {"addedRules", {}},
                    {"removedRules", {}},
                    {"unchangedCount", {}},
                    {"conflicts", {}},
                    {"reconnectRequired", {}},
                    {"requiresUserConfirmation", {}},
                    {"confirmationReason", {}},
                    {"userApproved", {}},
                    {"simulateFailure", {}},
                    {"createdAt", {}},
                    {"expiresAt", {}},
                    {"namesSmartSplit", {}}},
                   1);
    auto rule = [](const OrderedJson& e) { return read_custom_route_rule(e); };
    RoutingPlan p;
    p.planId = f.text(0);
    p.agentId = f.text(1);
    p.agentName = f.text(2);
    p.basePolicyVersion = f.unsigned_number(3);
    p.operation = f.text(4);
    p.targetSmartSplit = f.boolean(5);
    p.proposedRules = f.records<CustomRouteRule>(6, rule);
    p.addedRules = f.records<CustomRouteRule>(7, rule);
    p.removedRules = f.records<CustomRouteRule>(8, rule);
    p.unchangedCount = f.unsigned_number(9);
    p.conflicts = f.records<RuleConflict>(10, [](const OrderedJson& e) { return read_rule_conflict(e); });
    p.reconnectRequired = f.boolean(11);
    p.requiresUserConfirmation = f.boolean(12);
    p.confirmationReason = f.optional_text(13);
    p.userApproved = f.boolean(14);
    p.simulateFailure = f.boolean(15);
    p.createdAt = f.unsigned_number(16);
    p.expiresAt = f.unsigned_number(17);
    p.namesSmartSplit = f.optional_boolean(18).value_or(false);
    return finish(f, std::move(p));
}

// All members except `lastDiffSummary` must be there, even when they are empty lists or maps. The
// plans and snapshots are converted in full, so a single unreadable one refuses the state.
Result<RoutingPolicyState> read_routing_policy_state(const OrderedJson& value) {
    RecordFields f(value, {{"policyVersion", {}},
                           {"updatedAt", {}},
                           {"smartSplit", {}},
                           {"customRules", {}},
                           {"snapshots", {}},
                           {"pendingPlans", {}},
                           {"appliedIdempotency", {}},
                           {"lastDiffSummary", {}}});
    RoutingPolicyState s;
    s.policyVersion = f.unsigned_number(0);
    s.updatedAt = f.unsigned_number(1);
    s.smartSplit = f.boolean(2);
    s.customRules =
        f.records<CustomRouteRule>(3, [](const OrderedJson& e) { return read_custom_route_rule(e); });
    s.snapshots =
        f.records<RoutingSnapshot>(4, [](const OrderedJson& e) { return read_routing_snapshot(e); });
    s.pendingPlans = f.record_map<RoutingPlan>(5, [](const OrderedJson& e) { return read_routing_plan(e); });
    s.appliedIdempotency = f.value_map(6);
    s.lastDiffSummary = f.any_value(7);
    return finish(f, std::move(s));
}

// Accepts `recommendedOutbound` for `defaultOutbound` and `sourceDoc` for `source`; `record_json`
// writes only the main names, so a preset read with the aliases comes out in the main form.
Result<ServicePreset> read_service_preset(const OrderedJson& value) {
    RecordFields f(value, {{"id", {}},
                           {"name", {}},
                           {"category", {}},
                           {"defaultOutbound", {"recommendedOutbound"}},
                           {"domainSuffix", {}},
                           {"source", {"sourceDoc"}}});
    ServicePreset p;
    p.id = f.text(0);
    p.name = f.text(1);
    p.category = f.text(2);
    p.defaultOutbound = f.text(3);
    p.domainSuffix = f.texts(4);
    p.source = f.text(5);
    return finish(f, std::move(p));
}

// The rule type may come as `ruleType`, `type` or `rule_type`, but under just one of them. Unlike
// a stored rule, a proposal has no id, creator or time.
Result<ProposedRuleInput> read_proposed_rule_input(const OrderedJson& value) {
    RecordFields f(value,
                   {{"ruleType", {"type", "rule_type"}}, {"value", {}}, {"outbound", {}}, {"note", {}}});
    ProposedRuleInput p;
    p.ruleType = f.text(0);
    p.value = f.text(1);
    p.outbound = f.text(2);
    p.note = f.optional_text(3);
    return finish(f, std::move(p));
}

// The overloads for `Json` read from a temporary ordered copy. It lives until the call has
// returned, which is long enough because the reader's pointers end with the call and the record
// holds its own values. Sorted keys do no harm, as objects are read by name.
Result<CustomRouteRule> read_custom_route_rule(const Json& value) {
    return read_custom_route_rule(to_ordered(value));
}
Result<RoutingPlan> read_routing_plan(const Json& value) {
    return read_routing_plan(to_ordered(value));
}
Result<RoutingPolicyState> read_routing_policy_state(const Json& value) {
    return read_routing_policy_state(to_ordered(value));
}
Result<ServicePreset> read_service_preset(const Json& value) {
    return read_service_preset(to_ordered(value));
}
Result<ProposedRuleInput> read_proposed_rule_input(const Json& value) {
    return read_proposed_rule_input(to_ordered(value));
}

// A syntax refusal is passed on as the parser gave it; a refusal of the content comes from the
// reader and names the member.
Result<RoutingPolicyState> parse_routing_policy_state(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return parsed.error();
    return read_routing_policy_state(*parsed);
}

// `OrderedJson` keeps the order of insertion, so the order of these assignments is the order in
// the written text.
OrderedJson record_json(const CustomRouteRule& rule) {
    OrderedJson o = OrderedJson::object();
    o["id"] = rule.id;
    o["ruleType"] = rule.ruleType;
    o["value"] = rule.value;
    o["outbound"] = rule.outbound;
    o["sourcePreset"] = optional_json(rule.sourcePreset);
    o["note"] = optional_json(rule.note);
    o["createdBy"] = rule.createdBy;
    o["createdAt"] = rule.createdAt;
    return o;
}

OrderedJson record_json(const RoutingSnapshot& snapshot) {
    OrderedJson o = OrderedJson::object();
    o["snapshotId"] = snapshot.snapshotId;
    o["policyVersion"] = snapshot.policyVersion;
    o["smartSplit"] = snapshot.smartSplit;
    o["customRules"] = array_json(snapshot.customRules);
    o["createdAt"] = snapshot.createdAt;
    o["createdBy"] = snapshot.createdBy;
    o["reason"] = snapshot.reason;
    return o;
}

OrderedJson record_json(const RuleConflict& conflict) {
    OrderedJson o = OrderedJson::object();
    o["ruleType"] = conflict.ruleType;
    o["value"] = conflict.value;
    o["previousOutbound"] = conflict.previousOutbound;
    o["newOutbound"] = conflict.newOutbound;
    o["conflictSource"] = conflict.conflictSource;
    o["description"] = conflict.description;
    return o;
}

OrderedJson record_json(const RoutingPlan& plan) {
    OrderedJson o = OrderedJson::object();
    o["planId"] = plan.planId;
    o["agentId"] = plan.agentId;
    o["agentName"] = plan.agentName;
    o["basePolicyVersion"] = plan.basePolicyVersion;
    o["operation"] = plan.operation;
    o["targetSmartSplit"] = plan.targetSmartSplit;
    o["proposedRules"] = array_json(plan.proposedRules);
    o["addedRules"] = array_json(plan.addedRules);
    o["removedRules"] = array_json(plan.removedRules);
    o["unchangedCount"] = plan.unchangedCount;
    o["conflicts"] = array_json(plan.conflicts);
    o["reconnectRequired"] = plan.reconnectRequired;
    o["requiresUserConfirmation"] = plan.requiresUserConfirmation;
    o["confirmationReason"] = optional_json(plan.confirmationReason);
    o["userApproved"] = plan.userApproved;
    o["simulateFailure"] = plan.simulateFailure;
    o["createdAt"] = plan.createdAt;
    o["expiresAt"] = plan.expiresAt;
    // Written even when false, so a plan that was read without this member has it once it is saved
    // again.
    o["namesSmartSplit"] = plan.namesSmartSplit;
    return o;
}

OrderedJson record_json(const RoutingPolicyState& policy) {
    OrderedJson o = OrderedJson::object();
    o["policyVersion"] = policy.policyVersion;
    o["updatedAt"] = policy.updatedAt;
    o["smartSplit"] = policy.smartSplit;
    o["customRules"] = array_json(policy.customRules);
    o["snapshots"] = array_json(policy.snapshots);
    // Created as an object so that no plans are written as `{}`; `record_map` would refuse a null.
    // The same holds for `applied` below. Both maps are walked in key order, which makes the
    // output independent of the order of insertion.
    OrderedJson plans = OrderedJson::object();
    for (const auto& [id, plan] : policy.pendingPlans) plans[id] = record_json(plan);
    o["pendingPlans"] = std::move(plans);
    OrderedJson applied = OrderedJson::object();
    for (const auto& [key, result] : policy.appliedIdempotency) applied[key] = to_ordered(result);
    o["appliedIdempotency"] = std::move(applied);
    o["lastDiffSummary"] = to_ordered(policy.lastDiffSummary);
    return o;
}

OrderedJson record_json(const ServicePreset& preset) {
    OrderedJson o = OrderedJson::object();
    o["id"] = preset.id;
    o["name"] = preset.name;
    o["category"] = preset.category;
    o["defaultOutbound"] = preset.defaultOutbound;
    o["domainSuffix"] = preset.domainSuffix;
    o["source"] = preset.source;
    return o;
}

// A state with no rules, snapshots or pending plans, at version 1 and with the smart split on. It
// is only built here, not saved.
RoutingPolicyState default_policy_state() {
    RoutingPolicyState s;
    s.policyVersion = 1;
    // Wall-clock time in whole Unix seconds, the fraction cut off, so two states made within the
    // same second can carry the same time.
    s.updatedAt = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    s.smartSplit = true;
    s.lastDiffSummary = nullptr;
    return s;
}

}  // namespace kavro
