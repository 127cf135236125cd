#include "engine/public_probe.h"

#include <mutex>
#include <variant>
#include <vector>

#include "core/file_helpers.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "util/async.h"

namespace kavro {

namespace {

// ---- messages ----
constexpr std::string_view kErrorSeparator = "；";
constexpr std::string_view kRequestFailed = "：";
constexpr std::string_view kBadStatus = " 返回 HTTP ";

constexpr std::size_t kErrorCharacters = 600;

using Clock = std::chrono::steady_clock;

// A probe's result in a form the run time can default-construct (a task that ends by an exception
// still completes with a value).
struct Outcome {
    std::optional<std::uint64_t> latency;
    std::string error;
};

Result<std::uint64_t> to_result(Outcome o) {
    if (o.latency) return *o.latency;
    return fail(std::move(o.error));
}

// What the three racing requests share: the errors in the order they ended.
struct ProbeRace {
    std::mutex mutex;
    std::vector<std::string> errors;
};

// One side of the race. A success ends the race; a failure is noted and the side then waits
// until another side ends the race, except the third failure, which ends it with every error.
awaitable<Outcome> race_side(Clock::time_point start, HttpClient& client, std::string url, std::string proxy,
                             ProbeRace& race) {
    Result<std::uint64_t> outcome = fail(std::string());
    try {
        outcome = co_await probe_target_once(start, client, url, proxy);
    } catch (const std::exception& e) {
        outcome = fail(std::string("probe task failed: ") + e.what());
    }
    if (outcome) co_return Outcome{*outcome, {}};
    std::string joined;
    {
        std::lock_guard lock(race.mutex);
        race.errors.push_back(outcome.message());
        if (race.errors.size() == std::tuple_size_v<ProbeTargets>) {
            for (std::size_t i = 0; i < race.errors.size(); ++i) {
                if (i > 0) joined += kErrorSeparator;
                joined += race.errors[i];
            }
        }
    }
    if (!joined.empty()) co_return Outcome{std::nullopt, cut_to_characters(joined, kErrorCharacters)};
    asio::steady_timer park(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await park.async_wait(use_awaitable);
    co_return Outcome{};
}

awaitable<Outcome> race_targets(ProbeTargets targets, std::optional<std::uint16_t> port) {
    std::string proxy = port ? "http://127.0.0.1:" + std::to_string(*port) : std::string();
    std::optional<HttpClient> client;
    try {
        client.emplace();
    } catch (const std::exception& e) {
        co_return Outcome{std::nullopt, e.what()};
    }
    const auto start = Clock::now();
    ProbeRace race;
    using namespace asio::experimental::awaitable_operators;
    // The losers of the race are cancelled: their requests stop at once.
    auto won = co_await (race_side(start, *client, targets[0], proxy, race) ||
                         race_side(start, *client, targets[1], proxy, race) ||
                         race_side(start, *client, targets[2], proxy, race));
    co_return std::visit([](auto& r) { return std::move(r); }, won);
}

}  // namespace

namespace {

HttpRequest probe_request(const std::string& url, std::string proxy) {
    HttpRequest request;
    request.url = url;
    request.proxy = std::move(proxy);
    request.timeout = kProbeRequestTimeout;
    // The status is all that counts; no body is taken in.
    request.max_body_bytes = 0;
    return request;
}

Result<std::uint64_t> judge(Clock::time_point start, const std::string& url, const HttpResult& result) {
    if (!result) return fail(url + std::string(kRequestFailed) + error_chain_text(result.error()));
    if (!result->is_success()) return fail(url + std::string(kBadStatus) + std::to_string(result->status));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return static_cast<std::uint64_t>(elapsed.count());
}

}  // namespace

awaitable<Result<std::uint64_t>> probe_target_once(Clock::time_point start, HttpClient& client,
                                                   std::string url, std::string proxy) {
    HttpResult result = co_await client.send(probe_request(url, std::move(proxy)));
    co_return judge(start, url, result);
}

awaitable<Result<std::uint64_t>> probe_targets(ProbeTargets targets, std::optional<std::uint16_t> port) {
    // The three sides and their cancellation run on one strand, never at the same time.
    co_return to_result(co_await on_own_strand(race_targets(std::move(targets), port)));
}

awaitable<Result<std::uint64_t>> probe_public_targets(std::optional<std::uint16_t> port) {
    return probe_targets(endpoints().connectivity_probe_urls, port);
}

}  // namespace kavro
