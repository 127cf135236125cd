/*
 * Chooses the base address for API calls from the configuration file, then the built-in
 * configuration, then the local development address, and decides which addresses may receive the
 * session token.
 */
#include "core/api_base.h"

#include "core/paths.h"
#include "net/url.h"
#include "platform/files.h"
#include "util/json.h"

namespace kavro {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Nothing means that this source has no say and the next one is tried; an empty string is a real
// answer and is kept.
std::optional<std::string> configured_base(std::string_view text) {
    // A byte-order mark is not JSON, although the reader would skip it.
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) return std::nullopt;
    auto doc = parse_json(text);
    if (!doc) return std::nullopt;
    return get_string(*doc, "apiBaseUrl");
}

bool is_loopback(const Url& url) {
    switch (url.host_kind()) {
        case HostKind::ipv4:
            // The host kind is settled first, so a domain name that merely begins with "127." does
            // not match.
            return url.host().rfind("127.", 0) == 0;
        case HostKind::ipv6:
            return url.bare_hostname() == "::1";
        case HostKind::domain:
            return url.host() == "localhost";
        default:
            return false;
    }
}

std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

bool may_carry_session_token(std::string_view address) {
    auto url = parse_url(address);
    if (!url) return false;
    if (url->scheme() == "https") return true;
    return url->scheme() == "http" && is_loopback(*url);
}

std::string api_base_url_from(const std::optional<std::string>& config_text) {
    std::optional<std::string> candidate;
    if (config_text) candidate = configured_base(*config_text);
    // An empty base keeps the page's requests on its own origin; anything else must be safe for
    // the session token.
    if (candidate && !candidate->empty() && !may_carry_session_token(*candidate)) candidate.reset();
    if (!candidate) candidate = configured_base(kBuiltInAppConfig);
    if (!candidate) candidate = std::string(kLocalDevelopmentApi);
    return without_trailing_slashes(std::move(*candidate));
}

std::string api_base_url(const AppContext* app) {
    std::optional<std::string> text;
    // A file that is missing or unreadable leaves the text unset, which selects the built-in
    // configuration.
    if (auto file = find_config_file(app, kAppConfigFile)) {
        if (auto content = read_whole_file(*file)) text = std::move(*content);
    }
    return api_base_url_from(text);
}

}  // namespace kavro
