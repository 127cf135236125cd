/*
 * Checks the headers in two stages, Host first and then Origin, and answers the first refusal met.
 * Both values are trimmed before they are compared, though a refused Host is quoted as sent. Names
 * are looked up in lower case, so the map must hold them that way, as read_http_head builds it.
 */
#include "mcp/request_guard.h"

#include <string_view>

#include "context/builtin_context.h"
#include "net/url.h"
#include "util/fill_text.h"
#include "util/unicode_text.h"
#include "util/utf8.h"

namespace kavro {

namespace {

constexpr std::string_view kMissingHost = "MISSING_HOST: 缺少 Host 请求头。";
constexpr std::string_view kForbiddenHost =
    "FORBIDDEN_HOST: 拒绝非本机 Host 请求头（{}），防范 DNS Rebinding 攻击。";
constexpr std::string_view kNullOrigin = "FORBIDDEN_ORIGIN: 拒绝沙箱或文件页面 Origin: null 请求。";
constexpr std::string_view kInvalidOrigin = "FORBIDDEN_ORIGIN: 非法的 Origin 请求头（{}）。";
constexpr std::string_view kForeignOrigin = "FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（{}）的跨站请求。";

// The brackets stay: "[::1]:80" gives "[::1]" and "localhost:80" gives "localhost". A bare "::1"
// is cut at its first colon to an empty name, which the guard refuses.
std::string_view host_without_port(std::string_view host) {
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}

}  // namespace

Result<void> guard_local_request(const std::unordered_map<std::string, std::string>& headers) {
    const auto host = headers.find("host");
    if (host == headers.end()) return fail(std::string(kMissingHost));
    const std::string name = ascii_lower(host_without_port(trim_unicode_whitespace(host->second)));
    if (name != "127.0.0.1" && name != "localhost" && name != "[::1]")
        return fail(fill_text(kForbiddenHost, {host->second}));

    const auto origin_header = headers.find("origin");
    if (origin_header == headers.end()) return ok();
    const std::string_view origin = trim_unicode_whitespace(origin_header->second);
    if (origin.empty()) return ok();
    // Tested before parsing, so that a null origin gets its own text.
    if (ascii_iequals(origin, "null")) return fail(std::string(kNullOrigin));
    const auto url = parse_url(origin);
    if (!url) return fail(fill_text(kInvalidOrigin, {origin}));
    if (ascii_lower(url->host()) != kPageHost) return fail(fill_text(kForeignOrigin, {origin}));
    return ok();
}

}  // namespace kavro
