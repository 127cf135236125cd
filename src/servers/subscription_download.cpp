#include "servers/subscription_download.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <system_error>

#include "core/app_context.h"
#include "core/storage.h"
#include "net/http_client.h"
#include "util/async.h"
#include "util/fill_text.h"
#include "util/unicode_text.h"

// GCC 12 reports the coroutine frames of this file as freed by a mismatched operator delete when it
// inlines one coroutine's start into another: Asio's frame allocator is paired with its own
// class-specific delete, so the report is a false one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kavro {

namespace {

namespace messages {
constexpr const char* kNotAUrl = "请输入有效的订阅链接。";
constexpr const char* kNotHttp = "订阅链接格式无效，请输入 HTTP 或 HTTPS 地址。";
constexpr const char* kNotPublic = "订阅链接必须指向公网服务器。";
constexpr const char* kNoLookup = "无法解析订阅服务器地址。";
constexpr const char* kNoConnection = "无法连接订阅服务器。";
constexpr const char* kTooManyRedirects = "订阅链接跳转次数过多或地址无效。";
constexpr const char* kBadLocation = "订阅链接跳转地址无效。";
constexpr const char* kBadStatus = "订阅服务器返回 HTTP {}。";
constexpr const char* kReadFailed = "读取订阅内容失败。";
constexpr const char* kTooLarge = "订阅文件过大。";
constexpr const char* kNotUtf8 = "订阅内容不是有效的 UTF-8 文本。";
}  // namespace messages

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_local_name(std::string_view host) {
    return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
           host.ends_with(".internal");
}

// Visible ASCII or tab only: anything else in a header is not taken at all.
bool is_plain_header_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

// An optional '+', then one or more digits, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string address_text(const IpAddress& address) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return asio::ip::address_v4(*v4).to_string();
    return asio::ip::address_v6(std::get<Ipv6Address>(address)).to_string();
}

// The lookup itself, with the system resolver: the addresses in its order, each once.
Result<std::vector<IpAddress>> lookup_with_system(const std::string& host, std::uint16_t port) {
    asio::io_context own;
    asio::ip::tcp::resolver resolver(own);
    boost::system::error_code ec;
    const auto entries = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return fail(ec.message());
    std::vector<IpAddress> addresses;
    for (const auto& entry : entries) {
        const auto a = entry.endpoint().address();
        IpAddress ip = a.is_v4() ? IpAddress(a.to_v4().to_bytes()) : IpAddress(a.to_v6().to_bytes());
        if (std::find(addresses.begin(), addresses.end(), ip) == addresses.end()) addresses.push_back(ip);
    }
    return addresses;
}

// The lookup on a thread of its own, so that a quit or a time limit does not wait for a resolver
// that never answers (getaddrinfo waits out every server of resolv.conf, twelve seconds and more).
// Not a coroutine itself: GCC 12 copies a lambda (or an aggregate) built inside a full-expression
// that co_awaits bit by bit and destroys both copies, so the lambda that owns the name must not be
// written in a `co_await` expression. Built in a named local and moved, it would be safe too.
awaitable<Result<std::vector<IpAddress>>> resolve_with_system(std::string host, std::uint16_t port) {
    try {
        return on_thread_of_its_own(
            [host = std::move(host), port] { return lookup_with_system(host, port); });
    } catch (const std::system_error& e) {
        return [](std::string why) -> awaitable<Result<std::vector<IpAddress>>> {
            co_return fail(std::move(why));
        }(e.what());
    }
}

HttpRequest subscription_request(const VettedSubscriptionUrl& target) {
    HttpRequest request;
    request.url = target.url.href();
    request.user_agent = std::string(kSubscriptionUserAgent);
    request.timeout = kSubscriptionRequestTimeout;
    request.max_body_bytes = kMaxSubscriptionBodyBytes;
    // Nothing carries over from one request to the next.
    request.fresh_connection = true;
    request.close_connection = true;
    if (!target.host_is_ip) {
        // The client connects to the vetted addresses only and never looks the name up itself.
        HttpPin pin{target.url.host(), target.port, {}};
        for (const auto& address : target.addresses) pin.addresses.push_back(address_text(address));
        request.pins.push_back(std::move(pin));
    }
    return request;
}

// The text of a 2xx answer, or why it cannot be used.
Result<std::string> subscription_text(const HttpResponse& response) {
    if (response.body_error) {
        if (response.body_error->kind == HttpErrorKind::body_too_large) return fail(messages::kTooLarge);
        return fail(messages::kReadFailed);
    }
    if (response.body.size() > kMaxSubscriptionBodyBytes) return fail(messages::kTooLarge);
    if (!is_valid_utf8(response.body)) return fail(messages::kNotUtf8);
    std::string_view text = response.body;
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    return std::string(trim_unicode_whitespace(text));
}

}  // namespace

Json TrafficInfo::to_json() const {
    return Json{
        {"downloadBytes", download_bytes}, {"totalBytes", total_bytes}, {"uploadBytes", upload_bytes}};
}

Json SubscriptionFetchResult::to_json() const {
    return Json{{"content", content},
                {"expireAt", expire_at ? Json(*expire_at) : Json(nullptr)},
                {"traffic", traffic ? traffic->to_json() : Json(nullptr)},
                {"url", url}};
}

SubscriptionUserinfo parse_subscription_userinfo(std::string_view header) {
    struct Figure {
        std::optional<std::uint64_t> value;  // none: absent or invalid
    };
    Figure upload, download, total;
    std::optional<std::uint64_t> expire;
    std::size_t start = 0;
    while (start <= header.size()) {
        std::size_t end = header.find(';', start);
        if (end == std::string_view::npos) end = header.size();
        const std::string_view part = trim_unicode_whitespace(header.substr(start, end - start));
        start = end + 1;
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = ascii_lower(trim_unicode_whitespace(part.substr(0, eq)));
        const auto value = parse_unsigned(trim_unicode_whitespace(part.substr(eq + 1)));
        if (key == "upload") {
            upload.value = value;
        } else if (key == "download") {
            download.value = value;
        } else if (key == "total") {
            total.value = value;
        } else if (key == "expire") {
            expire = value && *value != 0 ? value : std::nullopt;
        }
    }
    SubscriptionUserinfo info;
    if (upload.value && download.value && total.value) {
        info.traffic = TrafficInfo{*upload.value, *download.value, *total.value};
    }
    info.expire_at = expire;
    return info;
}

const SubscriptionAddressRules& system_address_rules() {
    static const SubscriptionAddressRules rules{
        resolve_with_system,
        [](const IpAddress& address) { return is_public_ip(address); },
    };
    return rules;
}

awaitable<Result<VettedSubscriptionUrl>> check_subscription_url(std::string_view text,
                                                                const SubscriptionAddressRules& rules) {
    auto parsed = parse_url(trim_unicode_whitespace(text));
    if (!parsed) co_return fail(messages::kNotAUrl);
    VettedSubscriptionUrl vetted;
    vetted.url = std::move(*parsed);
    const Url& url = vetted.url;
    const bool has_host = url.host_kind() != HostKind::none && url.host_kind() != HostKind::empty;
    if ((url.scheme() != "http" && url.scheme() != "https") || url.has_credentials() || !has_host ||
        url.href().size() > kMaxSubscriptionUrlLength) {
        co_return fail(messages::kNotHttp);
    }
    vetted.host = ascii_lower(url.bare_hostname());
    if (is_local_name(vetted.host)) co_return fail(messages::kNotPublic);
    vetted.port = url.port_or_default();

    if (url.host_kind() == HostKind::ipv4 || url.host_kind() == HostKind::ipv6) {
        auto literal = parse_ip_literal(vetted.host);
        if (!literal || !rules.is_public(*literal)) co_return fail(messages::kNotPublic);
        vetted.host_is_ip = true;
        vetted.addresses.push_back(*literal);
        co_return vetted;
    }

    auto resolved = co_await rules.resolve(vetted.host, vetted.port);
    if (!resolved) co_return fail(messages::kNoLookup);
    if (resolved->empty()) co_return fail(messages::kNotPublic);
    for (const auto& address : *resolved) {
        if (!rules.is_public(address)) co_return fail(messages::kNotPublic);
    }
    vetted.addresses = std::move(*resolved);
    co_return vetted;
}

awaitable<Result<SubscriptionFetchResult>> download_subscription(HttpClient& client, std::string url,
                                                                 const SubscriptionAddressRules& rules) {
    auto target = co_await check_subscription_url(url, rules);
    if (!target) co_return std::move(target).error();

    for (int attempt = 0;; ++attempt) {
        HttpResult result = co_await client.send(subscription_request(*target));
        if (!result) {
            if (result.error().kind == HttpErrorKind::invalid_request)
                co_return Error(result.error().message);
            co_return fail(messages::kNoConnection);
        }
        const HttpResponse& response = *result;

        if (response.status >= 300 && response.status <= 399) {
            // The redirect's own body plays no part, whatever became of it.
            if (attempt == kMaxSubscriptionRedirects) co_return fail(messages::kTooManyRedirects);
            const auto location = response.header("location");
            if (!location || !is_plain_header_text(*location)) co_return fail(messages::kBadLocation);
            auto next = parse_url(*location, &target->url);
            if (!next) co_return fail(messages::kBadLocation);
            target = co_await check_subscription_url(next->href(), rules);
            if (!target) co_return std::move(target).error();
            continue;
        }
        if (!response.is_success()) {
            co_return fail(fill_text(messages::kBadStatus, {std::to_string(response.status)}));
        }

        SubscriptionFetchResult fetched;
        if (const auto userinfo = response.header("subscription-userinfo");
            userinfo && is_plain_header_text(*userinfo)) {
            auto figures = parse_subscription_userinfo(*userinfo);
            fetched.traffic = figures.traffic;
            fetched.expire_at = figures.expire_at;
        }
        auto text = subscription_text(response);
        if (!text) co_return std::move(text).error();
        fetched.content = std::move(*text);
        fetched.url = target->url.href();
        co_return fetched;
    }
}

namespace {

bool is_loopback_address(const IpAddress& address) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return (*v4)[0] == 127;
    return std::get<Ipv6Address>(address) == Ipv6Address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
}

// The system's rules with loopback servers admitted besides public ones.
const SubscriptionAddressRules& development_address_rules() {
    static const SubscriptionAddressRules rules{
        system_address_rules().resolve,
        [](const IpAddress& address) { return is_public_ip(address) || is_loopback_address(address); },
    };
    return rules;
}

}  // namespace

const SubscriptionAddressRules& subscription_address_rules(const AppContext& app) {
    const auto* replaced = app.subscription_addresses();
    if (replaced) return *replaced;
    return app.admits_loopback_subscriptions() ? development_address_rules() : system_address_rules();
}

awaitable<Result<Json>> fetch_subscription(AppContext& app, std::string url) {
    auto fetched =
        co_await download_subscription(app.http(), std::move(url), subscription_address_rules(app));
    if (!fetched) co_return std::move(fetched).error();
    co_return fetched->to_json();
}

}  // namespace kavro
