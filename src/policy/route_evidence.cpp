#include "policy/route_evidence.h"

#include <fstream>
#include <system_error>
#include <vector>

#include "util/json.h"
#include "util/unicode_text.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

constexpr char kEscape = '\x1b';

bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// `host` occurs in `line` (both lower-case) as a whole name: neither a longer label nor a parent
// domain of a longer name. A trailing dot (a fully qualified name in a DNS line) still counts.
bool names_host(std::string_view line, std::string_view host) {
    if (host.empty()) return false;
    for (std::size_t pos = line.find(host); pos != std::string_view::npos; pos = line.find(host, pos + 1)) {
        const std::size_t end = pos + host.size();
        const bool starts_name = pos == 0 || !(is_name_character(line[pos - 1]) || line[pos - 1] == '.');
        const bool ends_name = end == line.size() ||
                               !(is_name_character(line[end]) || (line[end] == '.' && end + 1 < line.size() &&
                                                                  is_name_character(line[end + 1])));
        if (starts_name && ends_name) return true;
    }
    return false;
}

std::optional<std::string> read_from(const fs::path& file, std::uint64_t from) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) < from) return std::nullopt;
    in.seekg(static_cast<std::streamoff>(from));
    std::string text(static_cast<std::size_t>(size - static_cast<std::streamoff>(from)), '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return std::nullopt;
    return text;
}

bool is_utf8(const std::string& text) {
    return try_dump(Json(text)).has_value();
}

}  // namespace

Json to_json(const KernelRouteEvidence& evidence) {
    return Json{
        {"logLine", evidence.logLine},
        {"observedOutbound", evidence.observedOutbound ? Json(*evidence.observedOutbound) : Json(nullptr)}};
}

std::uint64_t engine_log_end(const fs::path& log_file) {
    std::error_code ec;
    const auto size = fs::file_size(log_file, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

std::string strip_ansi_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != kEscape) {
            out += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < text.size() &&
                   !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z')))
                ++j;
            i = j;  // the letter (or the end) is dropped with the sequence
        }
        // Any other ESC alone is dropped; what follows it is handled on its own.
    }
    return out;
}

std::optional<KernelRouteEvidence> collect_kernel_route_evidence(const fs::path& log_file,
                                                                 std::string_view host, std::uint64_t from) {
    auto text = read_from(log_file, from);
    if (!text || !is_utf8(*text)) return std::nullopt;

    std::vector<std::string_view> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }

    const std::string wanted = ascii_lower(host);
    const std::size_t first = lines.size() > kRouteEvidenceLines ? lines.size() - kRouteEvidenceLines : 0;
    for (std::size_t i = lines.size(); i-- > first;) {
        std::string plain = strip_ansi_escapes(lines[i]);
        const std::string lower = ascii_lower(plain);
        const bool routed = lower.find("outbound/") != std::string::npos;
        if (!names_host(lower, wanted) || !(routed || lower.find("dns: exchanged") != std::string::npos))
            continue;
        KernelRouteEvidence evidence{std::move(plain), std::nullopt};
        if (lower.find("outbound/direct") != std::string::npos)
            evidence.observedOutbound = "direct";
        else if (routed)
            evidence.observedOutbound = "proxy";
        return evidence;
    }
    return std::nullopt;
}

}  // namespace kavro
