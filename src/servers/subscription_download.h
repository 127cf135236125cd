// The guarded download of a subscription link. The link comes from the user and may point
// anywhere, so only http and https addresses without credentials are fetched, every address the
// host resolves to must be public, the connection is pinned to exactly those addresses (no proxy,
// no lookup of the HTTP client's own), redirects are followed by hand and vetted again, and the
// answer is bounded in time and size and must be UTF-8 text.
//
// `fetch_subscription` answers the page; the daily refresh of the stored figures runs the same
// `download_subscription`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/public_address.h"
#include "net/url.h"
#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;
class HttpClient;

inline constexpr std::size_t kMaxSubscriptionUrlLength = 2048;
inline constexpr std::size_t kMaxSubscriptionBodyBytes = 3145728;  // 3 MiB
inline constexpr int kMaxSubscriptionRedirects = 3;
inline constexpr std::chrono::seconds kSubscriptionRequestTimeout{20};
inline constexpr std::string_view kSubscriptionUserAgent = "KAVRO/1.0 subscription-import";

// The figures a server announces in "subscription-userinfo".
struct TrafficInfo {
    std::uint64_t upload_bytes = 0;
    std::uint64_t download_bytes = 0;
    std::uint64_t total_bytes = 0;

    // {downloadBytes, totalBytes, uploadBytes}
    Json to_json() const;
    bool operator==(const TrafficInfo&) const = default;
};

struct SubscriptionUserinfo {
    // Only when upload, download and total were all announced as valid numbers.
    std::optional<TrafficInfo> traffic;
    // Unix seconds; none when not announced or announced as 0.
    std::optional<std::uint64_t> expire_at;
};

// "upload=1; download=2; total=10; expire=99": keys without case, blanks around '=' and a leading
// '+' accepted; the last pair of a key decides, so a later invalid value cancels an earlier one.
SubscriptionUserinfo parse_subscription_userinfo(std::string_view header);

// `SubscriptionFetchResult`.
struct SubscriptionFetchResult {
    // UTF-8, leading U+FEFF removed, then trimmed.
    std::string content;
    std::optional<std::uint64_t> expire_at;
    std::optional<TrafficInfo> traffic;
    // The address finally downloaded, after redirects, normalised.
    std::string url;

    // {content, expireAt, traffic, url}, null where a figure is missing.
    Json to_json() const;
};

// How a download finds a host's addresses and judges them. The program always uses the system
// resolver and `is_public_ip`; only tests put other rules in, through `AppOptions` or the calls
// below, so that a stand-in server on the loopback can play a public one.
struct SubscriptionAddressRules {
    // The addresses of a domain name, in the resolver's order; an error when the lookup failed.
    std::function<boost::asio::awaitable<Result<std::vector<IpAddress>>>(std::string host,
                                                                         std::uint16_t port)>
        resolve;
    std::function<bool(const IpAddress&)> is_public;
};

// The system resolver (through the run time, without blocking it) and `is_public_ip`.
const SubscriptionAddressRules& system_address_rules();

// A link that passed the guard: where to connect, and only there.
struct VettedSubscriptionUrl {
    Url url;
    // Lower case, without brackets.
    std::string host;
    bool host_is_ip = false;
    std::uint16_t port = 0;
    // Every address the host stands for, each vetted; the connection goes to these only.
    std::vector<IpAddress> addresses;
};

// The URL guard: an absolute http(s) URL without credentials of at most 2048 characters, whose
// host is no local name and whose every address is public. Errors are the user-facing sentences.
boost::asio::awaitable<Result<VettedSubscriptionUrl>> check_subscription_url(
    std::string_view text, const SubscriptionAddressRules& rules = system_address_rules());

// The download behind `fetch_subscription`: at most four requests (the first and three
// redirects), each vetted, pinned, 20 s, the body capped at 3 MiB while it streams.
boost::asio::awaitable<Result<SubscriptionFetchResult>> download_subscription(
    HttpClient& client, std::string url, const SubscriptionAddressRules& rules = system_address_rules());

// The command: `download_subscription` with the program's client and address rules.
boost::asio::awaitable<Result<Json>> fetch_subscription(AppContext& app, std::string url);

// The address rules of this program: the system's, unless a test put others into `AppOptions`.
const SubscriptionAddressRules& subscription_address_rules(const AppContext& app);

}  // namespace kavro
