// The "subscription-userinfo" reader and the download's answer as the page sees it.
#include <gtest/gtest.h>

#include "servers/subscription_download.h"

using namespace kavro;

namespace {

// One header and what must be read from it. Traffic is all or nothing: one missing or bad figure
// of the three leaves it empty, while the expiry is judged on its own.
struct UserinfoCase {
    const char* header;
    std::optional<TrafficInfo> traffic;
    std::optional<std::uint64_t> expire_at;
};

class Userinfo : public ::testing::TestWithParam<UserinfoCase> {};

TEST_P(Userinfo, Reads) {
    const auto& c = GetParam();
    const auto info = parse_subscription_userinfo(c.header);
    EXPECT_EQ(info.traffic, c.traffic) << c.header;
    EXPECT_EQ(info.expire_at, c.expire_at) << c.header;
}

// The largest figure accepted. One more, 18446744073709551616, is refused and must not wrap round
// to 0.
constexpr std::uint64_t kMax = UINT64_MAX;

// Keys match in any case, with blanks around them and a leading plus allowed on values. Of a
// repeated key the last one counts, even when it is bad: "upload=1" followed by "upload=x" loses
// the traffic, the other way round it is read. An expiry of 0 means none and cancels an earlier 5.
// A part without "=" is skipped, and a value starts after the first "=", so "upload=1=2" is no
// number.
INSTANTIATE_TEST_SUITE_P(
    Table, Userinfo,
    ::testing::Values(
        UserinfoCase{"upload=1; download=2; total=10; expire=99", TrafficInfo{1, 2, 10}, 99},
        UserinfoCase{"upload=1;download=2", std::nullopt, std::nullopt},
        UserinfoCase{"upload=1; download=2; total=10; expire=0", TrafficInfo{1, 2, 10}, std::nullopt},
        UserinfoCase{"UPLOAD = +1 ;\tDownload= 2;TOTAL =10 ; Expire=+7", TrafficInfo{1, 2, 10}, 7},
        UserinfoCase{"upload=1; download=2; total=10; upload=x", std::nullopt, std::nullopt},
        UserinfoCase{"upload=x; download=2; total=10; upload=5", TrafficInfo{5, 2, 10}, std::nullopt},
        UserinfoCase{"expire=5; expire=0", std::nullopt, std::nullopt},
        UserinfoCase{"expire=5; expire=bad", std::nullopt, std::nullopt},
        UserinfoCase{"expire=0; expire=6", std::nullopt, 6},
        UserinfoCase{"upload=-1; download=2; total=3", std::nullopt, std::nullopt},
        UserinfoCase{"upload=+; download=2; total=3", std::nullopt, std::nullopt},
        UserinfoCase{"upload=; download=2; total=3", std::nullopt, std::nullopt},
        UserinfoCase{"upload=1.5; download=2; total=3", std::nullopt, std::nullopt},
        UserinfoCase{"upload=1 2; download=2; total=3", std::nullopt, std::nullopt},
        UserinfoCase{"upload=18446744073709551615; download=0; total=0", TrafficInfo{kMax, 0, 0},
                     std::nullopt},
        UserinfoCase{"upload=18446744073709551616; download=0; total=0", std::nullopt, std::nullopt},
        UserinfoCase{"upload=99999999999999999999; download=0; total=0", std::nullopt, std::nullopt},
        UserinfoCase{"upload; download=2; total=3; =4; upload=1", TrafficInfo{1, 2, 3}, std::nullopt},
        UserinfoCase{"upload=1=2; download=2; total=3", std::nullopt, std::nullopt},
        UserinfoCase{"rate=5; upload=1; download=2; total=3;;", TrafficInfo{1, 2, 3}, std::nullopt},
        UserinfoCase{"", std::nullopt, std::nullopt}, UserinfoCase{"  ;  ; ", std::nullopt, std::nullopt},
        UserinfoCase{"\xE3\x80\x80upload=1\xE3\x80\x80; download=2; total=3", TrafficInfo{1, 2, 3},
                     std::nullopt}));

TEST(SubscriptionFetchResult, AnswersInAscendingKeysWithNullForMissingFigures) {
    // The initialisers run upload, download, total, but the text sorts its keys, so
    // "downloadBytes" with 2 comes first.
    SubscriptionFetchResult full{"vless://x", 99, TrafficInfo{1, 2, 10}, "https://sub.example.com/a"};
    EXPECT_EQ(
        dump_compact(full.to_json()),
        R"({"content":"vless://x","expireAt":99,"traffic":{"downloadBytes":2,"totalBytes":10,"uploadBytes":1},)"
        R"("url":"https://sub.example.com/a"})");
    // Missing figures are written as null instead of being left out, and empty content stays an
    // empty string.
    SubscriptionFetchResult bare{"", std::nullopt, std::nullopt, "http://x.example/"};
    EXPECT_EQ(dump_compact(bare.to_json()),
              R"({"content":"","expireAt":null,"traffic":null,"url":"http://x.example/"})");
}

}  // namespace
