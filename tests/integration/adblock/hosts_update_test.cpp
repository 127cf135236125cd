#include <gtest/gtest.h>

#include "adblock/adblock_rules.h"
#include "adblock/adblock_store.h"
#include "integration/routing/fake_sources_env.h"
#include "support/json_reads.h"
#include "unit/routing/routing_test_env.h"

using kavro::testing::json_at;

using namespace kavro;
using namespace routing_test;
using namespace std::chrono_literals;

namespace {

const auto* const kSources = FakeSources::instance();

constexpr std::string_view kRaw = "/raw/data/hosts";
constexpr std::string_view kCdn = "/cdn/data/hosts";
// The fake sources' list: 150 ad names, and "0.0.0.0" written as a name, which the hosts rules
// take like any other.
constexpr int kServedDomains = 151;

std::string hosts_with(std::size_t count, const std::string& prefix) {
    std::string text = "# list " + prefix + "\n";
    for (std::size_t i = 0; i < count; ++i)
        text += "0.0.0.0 " + prefix + std::to_string(i) + ".example.net\n";
    return text;
}

class HostsUpdate : public ::testing::Test {
  protected:
    void SetUp() override { reset_sources(); }

    Result<Json> update() {
        return run_to_end(machine_.app().runtime().executor(), update_adblock_rules(machine_.app()));
    }
    fs::path file(std::string_view name) const { return machine_.data_dir() / name; }

    TempMachine machine_;
};

}  // namespace

TEST_F(HostsUpdate, InstallsAndKeepsThePreviousList) {
    auto first = update();
    ASSERT_TRUE(first) << first.message();
    EXPECT_EQ(*first, (Json{{"ruleCount", kServedDomains}}));
    const std::string served = read_file(file(kAdblockHostsFile));
    EXPECT_EQ(parse_hosts_domains(served).size(), std::size_t{kServedDomains});
    EXPECT_FALSE(fs::exists(file(kAdblockHostsPrevious)));
    EXPECT_FALSE(fs::exists(file(kAdblockHostsDownload)));
    auto log = FakeSources::server().request_log(kRaw);
    ASSERT_TRUE(log && log->size() == 1u);
    EXPECT_EQ(json_at(*log, {0, "headers", "user-agent"}), "KAVRO/1.0 adblock-updater");
    EXPECT_EQ(requests_to(kCdn), 0u);

    const std::string second_list = hosts_with(120, "second");
    add_fault({{"path", std::string(kRaw)}, {"body", second_list}, {"times", 1}});
    auto second = update();
    ASSERT_TRUE(second) << second.message();
    EXPECT_EQ(*second, (Json{{"ruleCount", 120}}));
    EXPECT_EQ(read_file(file(kAdblockHostsFile)), second_list);
    EXPECT_EQ(read_file(file(kAdblockHostsPrevious)), served);
    EXPECT_FALSE(fs::exists(file(kAdblockHostsDownload)));
    EXPECT_EQ(json_at((*get_adblock_settings()), {"ruleCount"}), 120);

    // A list damaged by hand gives way to the previous one.
    write_file(file(kAdblockHostsFile), hosts_with(99, "short"));
    EXPECT_EQ(json_at((*get_adblock_settings()), {"ruleCount"}), kServedDomains);
}

TEST_F(HostsUpdate, EachSourceIsCheckedBeforeTheNextIsTried) {
    struct Case {
        Json raw_fault;
        const char* what;
    };
    const std::string ninety_nine = hosts_with(99, "d");
    const std::string again = hosts_with(51, "d");  // names already among the 99
    const Case cases[] = {
        {{{"status", 404}}, "status"},
        {{{"body", ninety_nine}}, "99 domains"},
        {{{"body", ninety_nine + again}}, "150 entries, 99 domains"},
        {{{"bodyBase64", "MC4wLjAuMCBhLmNvbQr/"}}, "not UTF-8"},
        {{{"bodyBytes", 2000001}}, "declared 2,000,001 bytes"},
        {{{"bodyBytes", 2000001}, {"chunked", true}}, "undeclared 2,000,001 bytes"},
        {{{"close", true}}, "transport"},
    };
    for (const auto& c : cases) {
        reset_sources();
        Json fault = c.raw_fault;
        fault["path"] = std::string(kRaw);
        add_fault(fault);
        auto answer = update();
        ASSERT_TRUE(answer) << c.what << ": " << answer.message();
        EXPECT_EQ(json_at(*answer, {"ruleCount"}), kServedDomains) << c.what;  // from the mirror
        EXPECT_EQ(requests_to(kCdn), 1u) << c.what;
    }

    // No source passes: nothing is touched.
    reset_sources();
    const std::string installed = read_file(file(kAdblockHostsFile));
    const std::string previous = read_file(file(kAdblockHostsPrevious));
    add_fault(Json::array({{{"path", std::string(kRaw)}, {"status", 500}},
                           {{"path", std::string(kCdn)}, {"body", ninety_nine}}}));
    EXPECT_EQ(update().message(), "广告规则下载失败，继续使用现有规则。");
    EXPECT_EQ(read_file(file(kAdblockHostsFile)), installed);
    EXPECT_EQ(read_file(file(kAdblockHostsPrevious)), previous);
    EXPECT_FALSE(fs::exists(file(kAdblockHostsDownload)));
}

TEST_F(HostsUpdate, AListExactlyAtTheSizeLimitIsTaken) {
    std::string body = "0.0.0.0";
    for (int i = 0; i < 100; ++i) body += " d" + std::to_string(i) + ".example.org";
    body += "\n#";
    body.resize(2000000, 'x');
    add_fault({{"path", std::string(kRaw)}, {"body", body}});
    auto answer = update();
    ASSERT_TRUE(answer) << answer.message();
    EXPECT_EQ(json_at(*answer, {"ruleCount"}), 100);
    EXPECT_EQ(fs::file_size(file(kAdblockHostsFile)), 2000000u);
}
