/*
 * Checks how a diagnosis target goes from typed text to a host and a probe URL, and then which
 * addresses that host may be probed at. The first test drives the text step alone from a table.
 * The second chains both steps through a helper that runs the address check to its end on a
 * private io_context, with names answered from a map instead of a system lookup. The last checks
 * which rules object the address step is given, by object identity as well as by its answers.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "policy/diagnose_target.h"
#include "servers/subscription_download.h"
#include "unit/app/app_fixture.h"

using namespace kavro;

TEST(NormalizeDiagnoseTarget, Table) {
    const std::string local = "FORBIDDEN_TARGET: 禁止使用诊断工具探测本机或内网主机（localhost / .local）。";
    auto not_public = [](std::string_view t) {
        return "INVALID_TARGET: 目标 '" + std::string(t) + "' 不是有效的公网域名或 IP 地址。";
    };
    auto private_address = [](std::string_view a) {
        return "FORBIDDEN_TARGET: 禁止探测私有、回环或保留 IP 地址（" + std::string(a) + "）。";
    };
    struct Case {
        std::string in;
        std::string host;  // empty: refused with `error`
        std::string probe;
        std::string error;
    };
    const Case cases[] = {
        {"  example.com\t", "example.com", "https://example.com", ""},
        {"Example.COM", "Example.COM", "https://Example.COM", ""},
        {"https://Example.COM/Path?q=1", "example.com", "https://Example.COM/Path?q=1", ""},
        {"example.com:8443/x?y=1", "example.com", "https://example.com", ""},
        {"https://example.com:8443/x?y=1", "example.com", "https://example.com:8443/x?y=1", ""},
        {"8.8.8.8", "8.8.8.8", "https://8.8.8.8", ""},
        {"https://[2001:4860::8888]/", "[2001:4860::8888]", "https://[2001:4860::8888]/", ""},
        {"", "", "", "INVALID_TARGET: 诊断目标不能为空。"},
        {" \u3000 ", "", "", "INVALID_TARGET: 诊断目标不能为空。"},
        {"http://exa mple.com", "", "", "INVALID_TARGET: 无效的 URL 'http://exa mple.com'"},
        {"localhost", "", "", not_public("localhost")},
        {"http://localhost:9000/", "", "", local},
        {"printer.local", "", "", local},
        {"https://db.internal/", "", "", local},
        {"app.localhost", "app.localhost", "https://app.localhost", ""},
        {"127.0.0.1", "", "", private_address("127.0.0.1")},
        {"http://192.168.1.10/admin", "", "", private_address("192.168.1.10")},
        {"http://0x7f.1/", "", "", private_address("127.0.0.1")},
        {"https://[::1]:8080/", "", "", private_address("::1")},
        {"https://[fe80::1]/", "", "", private_address("fe80::1")},
        {"2001:4860::8888", "", "", not_public("2001:4860::8888")},
        {"HTTPS://example.com", "", "", not_public("HTTPS://example.com")},
        {"intranet", "", "", not_public("intranet")},
    };
    for (const auto& c : cases) {
        auto r = normalize_diagnose_target(c.in);
        if (c.host.empty()) {
            EXPECT_EQ(r.message(), c.error) << c.in;
        } else {
            // ASSERT rather than EXPECT, because the next two lines dereference the result; a
            // failure here ends the test and leaves the later rows unchecked.
            ASSERT_TRUE(r) << c.in << ": " << r.message();
            EXPECT_EQ(r->host, c.host) << c.in;
            EXPECT_EQ(r->probeUrl, c.probe) << c.in;
        }
    }
}

namespace {

// Address rules whose resolver answers from a table; only 8.8.8.0/24 and 2001:4860::/32 count as
// public, so that the table can hold both kinds.
SubscriptionAddressRules table_rules(std::map<std::string, std::optional<std::vector<IpAddress>>> names) {
    // The map is captured by copy, but the coroutine reads it through the lambda object, so the
    // returned rules must outlive a running lookup. The check helper keeps to this by finishing
    // the coroutine before it returns.
    return SubscriptionAddressRules{
        [names](std::string host, std::uint16_t) -> awaitable<Result<std::vector<IpAddress>>> {
            const auto it = names.find(host);
            // A missing name and a nullopt entry both fail the lookup. An empty vector is a lookup
            // that succeeds with no addresses, so tests can set up the two outcomes separately.
            if (it == names.end() || !it->second) co_return fail("no such name: " + host);
            co_return *it->second;
        },
        [](const IpAddress& address) {
            if (const auto* v4 = std::get_if<Ipv4Address>(&address))
                return (*v4)[0] == 8 && (*v4)[1] == 8 && (*v4)[2] == 8;
            // Reached only when the address is not IPv4; std::get would throw for any other kind
            // but IPv6. Four bytes make the /32.
            const auto& v6 = std::get<Ipv6Address>(address);
            return v6[0] == 0x20 && v6[1] == 0x01 && v6[2] == 0x48 && v6[3] == 0x60;
        },
    };
}

// Runs both steps as one blocking call. The target must be one that normalizes, since the
// coroutine dereferences that result whatever the EXPECT finds.
Result<AcceptedAddresses> check(const std::string& target, const SubscriptionAddressRules& rules) {
    auto normalized = normalize_diagnose_target(target);
    EXPECT_TRUE(normalized) << target;
    boost::asio::io_context io;
    std::optional<Result<AcceptedAddresses>> out;
    // The lambda captures locals by reference. That holds because run() below drives the coroutine
    // on this thread and returns only when no work is left, before those locals go away.
    boost::asio::co_spawn(
        io, [&]() -> awaitable<void> { out = co_await check_diagnose_target_addresses(*normalized, rules); },
        boost::asio::detached);
    io.run();
    return std::move(*out);
}

}  // namespace

// The addresses the check accepted are those the probes are pinned to.
TEST(CheckDiagnoseTargetAddresses, GivesTheAcceptedAddresses) {
    const Ipv4Address public_one{8, 8, 8, 8};
    const Ipv4Address public_two{8, 8, 8, 4};
    const Ipv6Address public_six{0x20, 0x01, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88};
    const auto rules =
        table_rules({{"public.example", std::vector<IpAddress>{public_one, public_six, public_two}},
                     {"mixed.example", std::vector<IpAddress>{public_one, Ipv4Address{127, 0, 0, 1}}},
                     {"empty.example", std::vector<IpAddress>{}},
                     {"gone.example", std::nullopt}});

    // The table is searched by exact key, so capitals, the trailing dot and the path must all be
    // gone by the time the resolver is asked for public.example. The comparison below also fixes
    // the resolver's order.
    auto both = check("https://Public.Example./x", rules);
    ASSERT_TRUE(both) << both.message();
    EXPECT_EQ(both->addresses, (std::vector<IpAddress>{public_one, public_six, public_two}));
    EXPECT_FALSE(both->lookup_error);

    EXPECT_EQ(check("mixed.example", rules).message(),
              "FORBIDDEN_TARGET: 禁止探测私有、回环或保留 IP 地址（127.0.0.1）。");

    // A failed lookup is not a refusal: the result succeeds with no addresses and carries the
    // resolver's own text in lookup_error.
    auto gone = check("gone.example", rules);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->addresses.empty());
    EXPECT_EQ(gone->lookup_error, "no such name: gone.example");
    auto empty = check("empty.example", rules);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->addresses.empty());
    // The resolver reported no failure here, so the check itself must supply an error for an empty
    // answer; its wording is left open.
    EXPECT_TRUE(empty->lookup_error);

    // An address literal is its own answer, without a lookup.
    auto literal = check("https://[2001:4860::8888]/", rules);
    ASSERT_TRUE(literal);
    // The table has no entry for this literal, so a lookup would have failed and left the
    // addresses empty.
    EXPECT_EQ(literal->addresses, (std::vector<IpAddress>{public_six}));
}

// A development build lets subscription downloads reach the loopback; diagnosis targets never.
TEST(DiagnoseAddressRules, NoBuildAdmitsTheLoopback) {
    const IpAddress loopback = Ipv4Address{127, 0, 0, 1};
    const IpAddress private_one = Ipv4Address{192, 168, 1, 1};
    kavro::testing::RecordingHost host;
    AppOptions development;
    development.admit_loopback_subscriptions = true;
    auto app = Application::create(host, development);
    // Shows first that the option took effect, so the refusals below come from the diagnosis rules
    // and not from a setting that was ignored.
    ASSERT_TRUE(subscription_address_rules(app->context()).is_public(loopback));
    const SubscriptionAddressRules& rules = diagnose_address_rules(&app->context());
    EXPECT_FALSE(rules.is_public(loopback));
    EXPECT_FALSE(rules.is_public(private_one));
    // Compares addresses, not contents: without replaced rules, and also without a context, the
    // one shared system object is returned.
    EXPECT_EQ(&rules, &system_address_rules());
    EXPECT_EQ(&diagnose_address_rules(nullptr), &system_address_rules());

    // Only rules a test put in replace them.
    auto replaced = std::make_shared<const SubscriptionAddressRules>(table_rules({}));
    AppOptions with_rules;
    with_rules.subscription_addresses = replaced;
    auto tested = Application::create(host, with_rules);
    EXPECT_EQ(&diagnose_address_rules(&tested->context()), replaced.get());
}
