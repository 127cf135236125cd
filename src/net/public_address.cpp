/*
 * Turns IP address text into byte arrays and decides from fixed address ranges whether an address
 * or a host text counts as public. A host text is trimmed and lower-cased, filtered for forbidden
 * characters and local names, then tried as an IP literal; only text that is no literal is judged
 * as a DNS name, by its spelling alone, since nothing is looked up here. The IPv6 code leans on
 * the IPv4 code twice, for a dotted tail when parsing and for an embedded address when judging.
 * The functions share no mutable state.
 */
#include "net/public_address.h"

#include <string>
#include <vector>

#include "util/unicode_text.h"

namespace kavro {

namespace {

constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty pieces are kept so that callers can reject them: "1..2" gives "1", "" and "2", and an
// empty text gives one empty piece. The views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string_view strip_brackets(std::string_view text) {
    while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
    return text;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Parses "g:g:...", groups of 1 to 4 hex digits; the last group may be a dotted IPv4 address
// when `allow_ipv4_tail` is set. An empty text has no groups.
bool parse_ipv6_groups(std::string_view text, bool allow_ipv4_tail, std::vector<std::uint16_t>& out) {
    // `parse_ipv6_text` relies on this for the empty side of "::1" or "1::", where it fills in the
    // zeros itself.
    if (text.empty()) return true;
    const auto parts = split(text, ':');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        if (allow_ipv4_tail && i + 1 == parts.size() && part.find('.') != std::string_view::npos) {
            const auto v4 = parse_ipv4_dotted(part);
            if (!v4) return false;
            out.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
            out.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
            continue;
        }
        // Four hex digits are exactly 16 bits, so the cast below loses nothing. An empty part
        // comes from a stray colon, as in ":1".
        if (part.empty() || part.size() > 4) return false;
        unsigned value = 0;
        for (char c : part) {
            const int h = hex_value(c);
            if (h < 0) return false;
            value = (value << 4) | static_cast<unsigned>(h);
        }
        out.push_back(static_cast<std::uint16_t>(value));
    }
    return true;
}

Ipv4Address embedded_ipv4(const Ipv6Address& a) {
    return {a[12], a[13], a[14], a[15]};
}

// Tests the half-open range from `from` up to but not including `to`.
bool all_zero(const Ipv6Address& a, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        if (a[i] != 0) return false;
    }
    return true;
}

bool is_plausible_dns_name(std::string_view name) {
    if (name.find(':') != std::string_view::npos) return false;
    bool digits_only = true;
    for (char c : name) digits_only = digits_only && is_digit(c);
    if (digits_only) return false;
    const auto labels = split(name, '.');
    // Single names such as "intranet" stop here. As empty labels are refused too, a trailing dot
    // ("example.com.") makes the name fail.
    if (labels.size() < 2) return false;
    for (std::string_view label : labels) {
        if (label.empty() || label.size() > kMaxLabelBytes) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        // Expects lower-case input, which the caller provides. Non-ASCII letters fail, so an
        // internationalised name has to arrive in its "xn--" form.
        for (char c : label) {
            if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '-')) return false;
        }
    }
    return true;
}

}  // namespace

std::optional<Ipv4Address> parse_ipv4_dotted(std::string_view text) {
    const auto parts = split(text, '.');
    if (parts.size() != 4) return std::nullopt;
    Ipv4Address out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string_view p = parts[i];
        // A leading zero is refused because other parsers read "010" as octal 8 and would reach a
        // different address.
        if (p.empty() || p.size() > 3 || (p.size() > 1 && p.front() == '0')) return std::nullopt;
        unsigned value = 0;
        for (char c : p) {
            if (!is_digit(c)) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(value);
    }
    return out;
}

std::optional<Ipv6Address> parse_ipv6_text(std::string_view text) {
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!parse_ipv6_groups(text, true, head) || head.size() != 8) return std::nullopt;
    } else {
        const std::string_view after = text.substr(gap + 2);
        if (after.find("::") != std::string_view::npos) return std::nullopt;
        if (!parse_ipv6_groups(text.substr(0, gap), false, head)) return std::nullopt;
        if (!parse_ipv6_groups(after, true, tail)) return std::nullopt;
        // "::" has to stand for at least one group, so at most seven may be written out.
        if (head.size() + tail.size() > 7) return std::nullopt;
        // For "1::2" the head grows from one group to seven by adding zeros, then the tail's one
        // group makes eight.
        head.resize(8 - tail.size(), 0);
        head.insert(head.end(), tail.begin(), tail.end());
    }
    Ipv6Address out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xFF);
    }
    return out;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
    if (auto v4 = parse_ipv4_dotted(text)) return IpAddress{*v4};
    if (auto v6 = parse_ipv6_text(text)) return IpAddress{*v6};
    return std::nullopt;
}

bool is_public_ip(const Ipv4Address& address) {
    const unsigned a = address[0];
    const unsigned b = address[1];
    const unsigned c = address[2];
    if (a == 0 || a == 10 || a == 127 || a >= 224)
        return false;                        // this network, private, loopback, multicast/reserved/broadcast
    if (a == 169 && b == 254) return false;  // link local
    if (a == 100 && b >= 64 && b <= 127) return false;           // shared address space
    if (a == 172 && b >= 16 && b <= 31) return false;            // private
    if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;  // protocol assignments, TEST-NET-1
    if (a == 192 && b == 88 && c == 99) return false;            // 6to4 relay anycast
    if (a == 192 && b == 168) return false;                      // private
    if (a == 198 && (b == 18 || b == 19)) return false;          // benchmarking
    if (a == 198 && b == 51 && c == 100) return false;           // TEST-NET-2
    if (a == 203 && b == 0 && c == 113) return false;            // TEST-NET-3
    return true;
}

bool is_public_ip(const Ipv6Address& address) {
    if (all_zero(address, 0, 15) && (address[15] == 0 || address[15] == 1)) return false;  // :: and ::1
    if ((address[0] & 0xFE) == 0xFC) return false;                                         // fc00::/7
    if (address[0] == 0xFE && (address[1] & 0xC0) == 0x80) return false;                   // fe80::/10
    const bool mapped = all_zero(address, 0, 10) && address[10] == 0xFF && address[11] == 0xFF;
    const bool compatible = all_zero(address, 0, 12);
    const bool nat64 = address[0] == 0x00 && address[1] == 0x64 && address[2] == 0xFF && address[3] == 0x9B &&
                       all_zero(address, 4, 12);
    if (mapped || compatible || nat64) return is_public_ip(embedded_ipv4(address));
    return true;
}

bool is_public_ip(const IpAddress& address) {
    return std::visit([](const auto& a) { return is_public_ip(a); }, address);
}

bool is_public_server_host(std::string_view host) {
    // The name and label tests below compare with lower-case text only, so the lowering has to
    // come first.
    const std::string text = ascii_lower(strip_brackets(trim_unicode_whitespace(host)));
    if (text.empty() || text.size() > kMaxHostBytes) return false;
    if (text.front() == '/' || text.front() == '\\') return false;
    if (contains_unicode_whitespace(text)) return false;
    if (text.find_first_of("#%/?@\\") != std::string::npos) return false;
    // The leading dot in each suffix keeps a name like "mylocal" from matching. Without this test
    // "printer.local" would pass as a DNS name.
    if (text == "localhost" || ends_with(text, ".localhost") || ends_with(text, ".local") ||
        ends_with(text, ".internal")) {
        return false;
    }
    if (const auto ip = parse_ip_literal(text)) return is_public_ip(*ip);
    return is_plausible_dns_name(text);
}

}  // namespace kavro
