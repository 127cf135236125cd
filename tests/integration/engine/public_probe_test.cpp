// The three-target connectivity probe against the fake endpoints, with their faults.

#include <set>

#include "core/file_helpers.h"
#include "engine/public_probe.h"
#include "engine_fixture.h"

using namespace kavro;
using namespace kavro::testing;
namespace fx = kavro::fakes;
using namespace std::chrono_literals;

namespace {

// Runs the connectivity probe against three URLs on a fake HTTPS server that all tests share, and
// checks who wins, how failures are joined and where the text is cut. Because the server outlives
// each test, SetUp drops leftover faults and logged requests first. A test then plants faults per
// path, calls the probe through a coroutine that is run to its end on rt_, and reads back either a
// number or one joined error text.
class PublicProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server().clear_faults());
        ASSERT_TRUE(server().clear_log());
    }

    fx::FakeEndpoints& server() { return shared_endpoints(); }
    std::string path(int i) const { return "/probe-" + std::to_string(i) + "/generate_204"; }
    ProbeTargets targets() const {
        auto& s = shared_endpoints();
        return {s.https_url(path(1)), s.https_url(path(2)), s.https_url(path(3))};
    }
    void fault(int i, Json f) {
        f["path"] = path(i);
        ASSERT_TRUE(server().add_fault(f));
    }
    Result<std::uint64_t> probe(ProbeTargets t, std::optional<std::uint16_t> port = std::nullopt) {
        // The coroutine takes its inputs as parameters, so its frame holds them. The pair's first
        // half is empty exactly on failure; the second half then carries the message that fail()
        // turns back into a Result.
        auto result = run_sync(rt_.executor(),
                               [](ProbeTargets t, std::optional<std::uint16_t> p)
                                   -> awaitable<std::pair<std::optional<std::uint64_t>, std::string>> {
                                   auto r = co_await probe_targets(std::move(t), p);
                                   if (r)
                                       co_return std::pair{std::optional<std::uint64_t>(*r), std::string()};
                                   co_return std::pair{std::optional<std::uint64_t>(), r.message()};
                               }(std::move(t), port));
        if (result.first) return *result.first;
        return fail(result.second);
    }

    Runtime rt_{2};
};

// Keeps empty pieces, and returns the whole text as one piece when the separator is absent. The
// separator must not be empty, or the loop would never advance.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        auto at = text.find(separator, from);
        // On the last piece the length wraps to a huge count, which substr clamps to the end of
        // the text.
        out.push_back(text.substr(from, at - from));
        if (at == std::string::npos) return out;
        from = at + separator.size();
    }
}

std::size_t characters(const std::string& s) {
    std::size_t n = 0;
    // Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "层级/" is 7 bytes but
    // counts as 3.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

TEST_F(PublicProbe, FirstSuccessWinsWhateverTheOthersDo) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, Json>> faults;
    };
    // Each row pairs target numbers with faults and leaves at least one target able to succeed.
    const Case cases[] = {
        {"all answer", {}},
        {"one fails", {{1, {{"status", 503}}}}},
        {"two fail", {{1, {{"close", true}}}, {3, {{"status", 404}}}}},
        {"two fail late", {{1, {{"status", 503}, {"delayMs", 300}}}, {2, {{"close", true}}}}},
        {"200 counts as well", {{1, {{"status", 500}}}, {2, {{"status", 500}}}, {3, {{"status", 200}}}}},
        {"the others hang", {{1, {{"hang", true}}}, {2, {{"hang", true}}}}},
    };
    for (const auto& c : cases) {
        // Without this, the faults of earlier rows would pile up on later ones.
        ASSERT_TRUE(server().clear_faults());
        for (const auto& [i, f] : c.faults) fault(i, f);
        auto r = probe(targets());
        EXPECT_TRUE(r) << c.name << ": " << r.message();
    }
}

TEST_F(PublicProbe, AllFailingGiveTheirErrorsInTheOrderTheyEnded) {
    // Target 3 fails at once, target 2 after it, target 1 last, however late each request arrives.
    fault(3, {{"status", 404}});
    // The chain 3, 2, 1 reverses the list order, so a message built in list order would fail the
    // checks below.
    fault(2, {{"status", 502}, {"afterPath", path(3)}, {"delayMs", 500}});
    fault(1, {{"status", 503}, {"afterPath", path(2)}, {"delayMs", 500}});
    auto r = probe(targets());
    ASSERT_FALSE(r);
    auto parts = split(r.message(), "；");
    ASSERT_EQ(parts.size(), 3u) << r.message();
    auto t = targets();
    // Targets are numbered from 1 but stored from 0, so t[2] is target 3.
    EXPECT_EQ(parts[0], t[2] + " 返回 HTTP 404");
    EXPECT_EQ(parts[1], t[1] + " 返回 HTTP 502");
    EXPECT_EQ(parts[2], t[0] + " 返回 HTTP 503");
}

TEST_F(PublicProbe, WithoutAnyServerEveryTargetFails) {
    std::uint16_t closed = fx::free_port();
    std::string base = "https://127.0.0.1:" + std::to_string(closed);
    auto r = probe({base + "/a/generate_204", base + "/b/generate_204", base + "/c/generate_204"});
    ASSERT_FALSE(r);
    auto parts = split(r.message(), "；");
    ASSERT_EQ(parts.size(), 3u);
    // A set, since three refused connections may end in any order; matching three parts to three
    // URLs also proves that none repeats.
    std::set<std::string> seen;
    for (const auto& p : parts) {
        // If the marker is missing, the whole part goes into the set and the comparison below
        // fails.
        auto url = p.substr(0, p.find("：error sending request"));
        seen.insert(url);
        EXPECT_NE(p.find("Failed to connect to 127.0.0.1 port " + std::to_string(closed)), std::string::npos)
            << p;
    }
    EXPECT_EQ(seen, (std::set<std::string>{base + "/a/generate_204", base + "/b/generate_204",
                                           base + "/c/generate_204"}));

    // Through a proxy that does not listen: the same, with the proxy's failure.
    auto proxied = probe(targets(), closed);
    ASSERT_FALSE(proxied);
    EXPECT_EQ(split(proxied.message(), "；").size(), 3u) << proxied.message();
}

TEST_F(PublicProbe, JoinedErrorsAreCutToSixHundredCharacters) {
    std::uint16_t closed = fx::free_port();
    std::string base = "http://127.0.0.1:" + std::to_string(closed) + "/";
    std::string deep;
    // Adds 180 characters in 420 bytes. With a five-digit port each URL has 23 + 180 + 1 = 204
    // characters, so three exceed 600 even before any error text.
    for (int i = 0; i < 60; ++i) deep += "层级/";
    ProbeTargets t{base + deep + "1", base + deep + "2", base + deep + "3"};
    auto r = probe(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(characters(r.message()), 600u);
    bool prefix_of_one = false;
    // Any target may fail first, so each is tried as the start of the message; they differ only in
    // their last character, beyond these 100 bytes.
    for (const auto& url : t) prefix_of_one = prefix_of_one || r.message().rfind(url.substr(0, 100), 0) == 0;
    EXPECT_TRUE(prefix_of_one) << r.message();
}

TEST_F(PublicProbe, TheEndpointsTableNamesTheTargets) {
    // With targets 1 and 2 failing, "ok" can only come from target 3, whose log must then show
    // exactly one request.
    fault(1, {{"status", 503}});
    fault(2, {{"status", 503}});
    auto r = run_sync(rt_.executor(), []() -> awaitable<std::string> {
        auto probed = co_await probe_public_targets(std::nullopt);
        co_return probed ? std::string("ok") : probed.message();
    }());
    EXPECT_EQ(r, "ok");
    auto answered = server().request_log(path(3));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->size(), 1u);
}
