#include "routing/rule_sets.h"

#include "net/public_address.h"
#include "util/unicode_text.h"

namespace kavro {
namespace {

constexpr std::size_t kMinChnroutesBlocks = 1000;

// Decimal 0 to 32; leading zeros and one leading "+" allowed.
bool is_ipv4_prefix_length(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 32) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string_view> rule_text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const std::string_view line = trim_unicode_whitespace(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == '#') continue;
        lines.push_back(line);
    }
    return lines;
}

bool validate_chnroutes_text(std::string_view text) {
    std::size_t blocks = 0;
    for (std::string_view line : rule_text_lines(text)) {
        const std::size_t slash = line.find('/');
        if (slash == std::string_view::npos) return false;
        // The strict dotted-decimal reader admits exactly the texts that print back unchanged.
        if (!parse_ipv4_dotted(line.substr(0, slash))) return false;
        if (!is_ipv4_prefix_length(line.substr(slash + 1))) return false;
        ++blocks;
    }
    return blocks >= kMinChnroutesBlocks;
}

}  // namespace kavro
