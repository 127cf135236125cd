/*
 * Reads duration text from left to right as an optional sign followed by number-and-unit terms,
 * and adds the terms up in unsigned nanoseconds. The sign is set aside first and applied only at
 * the end, so the range checks work on magnitudes. Each term is removed from the front of the
 * view, so "1h30m" takes two passes: 3600 s, then 1800 s more.
 */
#include "duration.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace standin {

namespace {

// As a magnitude this is valid only for a negative result, since the signed minimum has no
// positive counterpart.
constexpr std::uint64_t kMax = std::uint64_t{1} << 63;  // one past the largest positive value

struct Unit {
    std::string_view name;
    std::uint64_t nanoseconds;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1'000},  // U+03BC GREEK SMALL LETTER MU
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
    {"d", 86'400'000'000'000},
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::chrono::nanoseconds> parse_duration(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Checked after the sign is removed, so "+0" and "-0" pass too; "00" still needs a unit.
    if (s == "0") return std::chrono::nanoseconds(0);
    if (s.empty()) return std::nullopt;
    std::uint64_t total = 0;
    while (!s.empty()) {
        // The whole part: an overflow refuses the text, as in Go.
        std::uint64_t whole = 0;
        std::size_t i = 0;
        while (i < s.size() && is_digit(s[i])) {
            // Tested before multiplying, so the next step cannot wrap around 64 bits.
            if (whole > (kMax - 1) / 10) return std::nullopt;
            whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
            if (whole > kMax) return std::nullopt;
            ++i;
        }
        const bool had_whole = i > 0;
        // The fraction: digits past what 64 bits hold are read and dropped, as in Go.
        std::uint64_t fraction = 0;
        double scale = 1;
        bool had_fraction = false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            bool overflow = false;
            while (i < s.size() && is_digit(s[i])) {
                had_fraction = true;
                if (!overflow) {
                    if (fraction > (std::numeric_limits<std::uint64_t>::max() >> 1) / 10) {
                        overflow = true;
                    } else {
                        const std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(s[i] - '0');
                        if (next > kMax) {
                            overflow = true;
                        } else {
                            // Fraction and scale grow together: ".25" gives 25 and 100. A dropped
                            // digit changes neither, so the ratio holds.
                            fraction = next;
                            scale *= 10;
                        }
                    }
                }
                ++i;
            }
        }
        // ".5s" and "1.s" are both accepted; a lone "." or a bare unit is not.
        if (!had_whole && !had_fraction) return std::nullopt;
        s.remove_prefix(i);
        // The longest unit that fits ("ms" before "m").
        const Unit* unit = nullptr;
        for (const auto& u : kUnits) {
            if (s.starts_with(u.name) && (unit == nullptr || u.name.size() > unit->name.size())) unit = &u;
        }
        if (unit == nullptr) return std::nullopt;
        s.remove_prefix(unit->name.size());
        // Dividing the limit avoids an overflowing product: "106751d" fits, "106752d" does not.
        if (whole > kMax / unit->nanoseconds) return std::nullopt;
        std::uint64_t value = whole * unit->nanoseconds;
        if (fraction > 0) {
            // For "1.5h" this adds 5 * (3.6e12 / 10) = 1.8e12 to 3.6e12. The cast drops any part
            // of a nanosecond.
            value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                                (static_cast<double>(unit->nanoseconds) / scale));
            if (value > kMax) return std::nullopt;
        }
        total += value;
        if (total > kMax) return std::nullopt;
    }
    if (!negative && total > kMax - 1) return std::nullopt;
    // The minimum is named directly because negating it as a signed value would overflow.
    const auto count =
        total == kMax ? std::numeric_limits<std::int64_t>::min()
                      : (negative ? -static_cast<std::int64_t>(total) : static_cast<std::int64_t>(total));
    return std::chrono::nanoseconds(count);
}

}  // namespace standin
