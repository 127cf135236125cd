// How the MCP records read themselves from "mcp-config.json": members by exact key (unknown keys
// skipped, a key given twice refused by the strict parser before this), or the array form with
// exactly the declared number of values in declaration order. A required member that is missing,
// null or of the wrong JSON type refuses the record; an optional one may be absent or null. Times
// and counters take only JSON integers in range, never a fraction or an exponent.
//
// Internal to the MCP records; the error texts are never shown.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kavro::mcp_records {

class RecordFields {
  public:
    RecordFields(const OrderedJson& value, std::initializer_list<std::string_view> keys);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    std::string text(std::size_t i);
    std::optional<std::string> optional_text(std::size_t i);
    std::uint64_t u64(std::size_t i);
    std::optional<std::uint64_t> optional_u64(std::size_t i);
    std::uint16_t u16(std::size_t i);
    bool boolean(std::size_t i);
    std::vector<std::string> texts(std::size_t i);

    // A nested record or list of records, read by `read`.
    template <class T, class Read>
    T record(std::size_t i, Read read) {
        const OrderedJson* v = required(i);
        if (!v) return T{};
        auto r = read(*v);
        if (!r) return refuse(i, r.message()), T{};
        return std::move(*r);
    }
    template <class T, class Read>
    std::vector<T> records(std::size_t i, Read read) {
        std::vector<T> out;
        const OrderedJson* v = required(i);
        if (!v) return out;
        if (!v->is_array()) return refuse(i, "not an array"), out;
        for (const auto& element : *v) {
            auto r = read(element);
            if (!r) return refuse(i, r.message()), out;
            out.push_back(std::move(*r));
        }
        return out;
    }

  private:
    const OrderedJson* required(std::size_t i);
    void refuse(std::size_t i, std::string_view why);

    std::vector<std::string_view> keys_;
    std::vector<const OrderedJson*> slots_;
    std::string error_;
};

template <class T>
Result<T> finish(const RecordFields& fields, T record) {
    if (!fields.ok()) return fail(fields.error());
    return record;
}

template <class T>
OrderedJson optional_ordered(const std::optional<T>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

template <class T>
Json optional_sorted(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace kavro::mcp_records
