#include "agents/record_fields.h"

#include <limits>

namespace kavro::mcp_records {

RecordFields::RecordFields(const OrderedJson& value, std::initializer_list<std::string_view> keys)
    : keys_(keys), slots_(keys.size(), nullptr) {
    if (value.is_array()) {
        if (value.size() != keys_.size()) {
            error_ =
                "expected " + std::to_string(keys_.size()) + " values, found " + std::to_string(value.size());
            return;
        }
        for (std::size_t i = 0; i < keys_.size(); ++i) slots_[i] = &value[i];
        return;
    }
    if (!value.is_object()) {
        error_ = "expected an object";
        return;
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (auto it = value.find(keys_[i]); it != value.end()) slots_[i] = &*it;
    }
}

const OrderedJson* RecordFields::required(std::size_t i) {
    if (!ok()) return nullptr;
    if (slots_[i] == nullptr) {
        error_ = "missing \"" + std::string(keys_[i]) + "\"";
        return nullptr;
    }
    return slots_[i];
}

void RecordFields::refuse(std::size_t i, std::string_view why) {
    if (ok()) error_ = "\"" + std::string(keys_[i]) + "\": " + std::string(why);
}

std::string RecordFields::text(std::size_t i) {
    const OrderedJson* v = required(i);
    if (!v) return {};
    if (!v->is_string()) return refuse(i, "not a string"), std::string();
    return v->get<std::string>();
}

std::optional<std::string> RecordFields::optional_text(std::size_t i) {
    if (!ok() || slots_[i] == nullptr || slots_[i]->is_null()) return std::nullopt;
    if (!slots_[i]->is_string()) return refuse(i, "not a string"), std::nullopt;
    return slots_[i]->get<std::string>();
}

namespace {

// An integer the parser kept as one (no fraction, no exponent) that is not negative.
std::optional<std::uint64_t> plain_unsigned(const OrderedJson& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

std::uint64_t RecordFields::u64(std::size_t i) {
    const OrderedJson* v = required(i);
    if (!v) return 0;
    auto n = plain_unsigned(*v);
    if (!n) return refuse(i, "not an unsigned integer"), 0;
    return *n;
}

std::optional<std::uint64_t> RecordFields::optional_u64(std::size_t i) {
    if (!ok() || slots_[i] == nullptr || slots_[i]->is_null()) return std::nullopt;
    auto n = plain_unsigned(*slots_[i]);
    if (!n) return refuse(i, "not an unsigned integer"), std::nullopt;
    return n;
}

std::uint16_t RecordFields::u16(std::size_t i) {
    const std::uint64_t n = u64(i);
    if (n > std::numeric_limits<std::uint16_t>::max()) return refuse(i, "out of range"), 0;
    return static_cast<std::uint16_t>(n);
}

bool RecordFields::boolean(std::size_t i) {
    const OrderedJson* v = required(i);
    if (!v) return false;
    if (!v->is_boolean()) return refuse(i, "not a boolean"), false;
    return v->get<bool>();
}

std::vector<std::string> RecordFields::texts(std::size_t i) {
    std::vector<std::string> out;
    const OrderedJson* v = required(i);
    if (!v) return out;
    if (!v->is_array()) return refuse(i, "not an array"), out;
    for (const auto& e : *v) {
        if (!e.is_string()) return refuse(i, "an element is not a string"), out;
        out.push_back(e.get<std::string>());
    }
    return out;
}

}  // namespace kavro::mcp_records
