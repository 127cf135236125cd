/*
 * Checks how engine log lines that name a host become evidence of the route its traffic took. A
 * fixture writes a log into a temporary directory, and the collector reads it back given the path,
 * the host and a byte offset to start from. That offset comes from engine_log_end and has to be
 * taken before the traffic of interest, so that older lines are left out. Removing terminal
 * escapes and writing evidence as JSON are checked separately at the end.
 */
#include <gtest/gtest.h>

#include "policy/route_evidence.h"
#include "unit/app/app_fixture.h"

using namespace kavro;
using kavro::testing::TempDir;
using kavro::testing::write_file;

namespace {

class RouteEvidence : public ::testing::Test {
  protected:
    std::optional<KernelRouteEvidence> collect(const std::string& log, std::string_view host,
                                               std::uint64_t from = 0) {
        write_file(file_, log);
        return collect_kernel_route_evidence(file_, host, from);
    }
    // Must stay above file_, whose initializer reads dir_.path; members are initialized in the
    // order they are declared.
    TempDir dir_{"evidence"};
    std::filesystem::path file_ = dir_.path / "sing-box.log";
};

// These lines take up places in the collector's window but do not name the host under test, so
// they push a real match further back without matching themselves.
std::string filler(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "INFO[0001] inbound/mixed[mixed-in]: inbound connection from 127.0.0.1:5\n";
    return out;
}

}  // namespace

TEST_F(RouteEvidence, Table) {
    const std::string direct =
        "INFO[0003] [7 1ms] outbound/direct[direct]: outbound connection to example.com:443";
    const std::string proxy =
        "INFO[0004] [8 0ms] outbound/vless[proxy]: outbound connection to example.com:443";
    // Shows that the name was resolved but not which way the traffic went, so it is evidence
    // without an outbound.
    const std::string dns = "INFO[0003] [7 1ms] dns: exchanged A example.com. 60 IN A 93.184.216.34";
    const std::string blocked = "ERROR[0005] outbound/block[block]: blocked connection to example.com:443";
    struct Case {
        std::string log;
        std::string host;
        std::optional<std::string> line;  // none: no evidence
        std::optional<std::string> outbound;
    };
    const Case cases[] = {
        {direct + "\n", "example.com", direct, "direct"},
        {direct + "\n" + proxy + "\n", "EXAMPLE.com", proxy, "proxy"},
        {proxy + "\r\n" + direct + "\r\n", "example.com", direct, "direct"},
        {dns + "\n", "example.com", dns, std::nullopt},
        {dns + "\n" + direct + "\n", "example.com", direct, "direct"},
        {blocked + "\n", "example.com", blocked, "proxy"},
        {"INFO[0001] outbound/direct[direct]: outbound connection to notexample.com:443\n", "example.com",
         std::nullopt, std::nullopt},
        {"INFO[0001] outbound/direct[direct]: outbound connection to example.com.cn:443\n", "example.com",
         std::nullopt, std::nullopt},
        {"INFO[0001] outbound/direct[direct]: outbound connection to www.example.com:443\n", "example.com",
         std::nullopt, std::nullopt},
        {"INFO[0001] inbound/mixed[mixed-in]: inbound connection to example.com:443\n", "example.com",
         std::nullopt, std::nullopt},
        {"\x1b[36mINFO\x1b[0m[0003] outbound/direct[direct]: outbound connection to example.com:443\n",
         "example.com", "INFO[0003] outbound/direct[direct]: outbound connection to example.com:443",
         "direct"},
        {"INFO outbound/direct[direct]: to 1.2.3.4:443\nINFO outbound/direct[direct]: to 11.2.3.4:443\n",
         "1.2.3.4", "INFO outbound/direct[direct]: to 1.2.3.4:443", "direct"},
        {"", "example.com", std::nullopt, std::nullopt},
        {"\xff" + direct, "example.com", std::nullopt, std::nullopt},
        // 200 lines: only the newest 160 are looked at.
        {filler(29) + direct + "\n" + filler(170), "example.com", std::nullopt, std::nullopt},
        {filler(40) + direct + "\n" + filler(159), "example.com", direct, "direct"},
    };
    for (const auto& c : cases) {
        auto e = collect(c.log, c.host);
        // Presence is compared first, so the expected line can be dereferenced below. The log is
        // cut to 200 characters because the filler rows would flood the failure text.
        ASSERT_EQ(e.has_value(), c.line.has_value()) << c.log.substr(0, 200);
        if (e) {
            EXPECT_EQ(e->logLine, *c.line);
            EXPECT_EQ(e->observedOutbound, c.outbound);
        }
    }
    // A log that does not exist gives no evidence rather than an error.
    EXPECT_FALSE(collect_kernel_route_evidence(dir_.path / "absent.log", "example.com"));
}

TEST_F(RouteEvidence, OnlyLinesOfThisRunSinceTheMarkCount) {
    const std::string old_line = "INFO[0001] outbound/vless[proxy]: outbound connection to example.com:443\n";
    const std::string new_line =
        "INFO[0009] outbound/direct[direct]: outbound connection to example.com:443\n";
    write_file(file_, old_line);
    // The mark is the log's size in bytes, so reading from it starts right after the old line.
    const std::uint64_t mark = engine_log_end(file_);
    EXPECT_EQ(mark, old_line.size());
    EXPECT_FALSE(collect_kernel_route_evidence(file_, "example.com", mark));
    // The old line is written again ahead of the new one, so the mark still falls exactly between
    // them, as if the log had been appended to.
    write_file(file_, old_line + new_line);
    EXPECT_EQ(collect_kernel_route_evidence(file_, "example.com", mark)->observedOutbound, "direct");
    // A log started afresh since the mark belongs to another engine run.
    write_file(file_, "x\n");
    // At two bytes the file is shorter than the mark, which is how a fresh log shows itself.
    EXPECT_FALSE(collect_kernel_route_evidence(file_, "x", mark));
}

TEST(StripAnsiEscapes, Table) {
    EXPECT_EQ(strip_ansi_escapes("\x1b[36mINFO\x1b[0m x"), "INFO x");
    // An escape character not followed by a bracket is dropped alone, and the character after it
    // stays.
    EXPECT_EQ(strip_ansi_escapes("a\x1bXb"), "aXb");
    // The first escape is dropped by itself and the second still opens a full sequence.
    EXPECT_EQ(strip_ansi_escapes("a\x1b\x1b[1mb"), "ab");
    // A sequence cut off by the end of the text is removed with its digits, so none of it reaches
    // the output.
    EXPECT_EQ(strip_ansi_escapes("a\x1b[12;3"), "a");
    EXPECT_EQ(strip_ansi_escapes("a\x1b"), "a");
    // A missing outbound is written as an explicit null, so the key is present either way.
    EXPECT_EQ(to_json(KernelRouteEvidence{"l", std::nullopt}),
              (Json{{"logLine", "l"}, {"observedOutbound", nullptr}}));
}
