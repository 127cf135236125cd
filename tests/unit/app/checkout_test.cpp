#include "desktop/checkout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "app_fixture.h"

using namespace kavro;
using namespace kavro::testing;

namespace {

// An opener that records its argument vector, one line per start.
class RecordingOpener : public ::testing::Test {
protected:
    RecordingOpener() {
        write_file(script_, "#!/bin/sh\nprintf '%s\\n' \"$#:$*\" >> \"" + record_.string() + "\"\n");
        fs::permissions(script_, fs::perms::owner_all);
    }

    // The lines recorded once `count` starts have run.
    std::vector<std::string> recorded(std::size_t count) {
        std::vector<std::string> lines;
        for (int i = 0; i < 6000; ++i) {
            lines.clear();
            std::istringstream in(read_file(record_));
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines;
    }

    TempDir dir_{"checkout"};
    fs::path script_ = dir_.path / "opener";
    fs::path record_ = dir_.path / "argv";
    BrowserOpener opener_{script_};
};

}  // namespace

TEST_F(RecordingOpener, PaymentPagesAreOpenedNormalised) {
    const std::pair<const char*, const char*> accepted[] = {
        {"https://checkout.stripe.com/c/pay/cs_live_a1?x=1&y=2#frag",
         "https://checkout.stripe.com/c/pay/cs_live_a1?x=1&y=2#frag"},
        {"https://CHECKOUT.STRIPE.COM/c/pay", "https://checkout.stripe.com/c/pay"},
        {"https://pay.stripe.com:8443/r", "https://pay.stripe.com:8443/r"},
        {"https://hooks.stripe.com:443/redirect", "https://hooks.stripe.com/redirect"},
        {"https://openapi.alipay.com/gateway.do?a=b c", "https://openapi.alipay.com/gateway.do?a=b%20c"},
        {"  https://api.xunhupay.com/payments  ", "https://api.xunhupay.com/payments"},
    };
    for (auto [in, out] : accepted) {
        auto r = open_checkout(opener_, in);
        EXPECT_TRUE(r) << in << ": " << r.message();
    }
    // The openers are not waited for, so they may record in any order.
    auto lines = recorded(std::size(accepted));
    std::vector<std::string> expected;
    for (auto [in, out] : accepted) expected.push_back(std::string("1:") + out);
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(RecordingOpener, EverythingElseIsRefusedAndNothingStarts) {
    for (const char* url : {
             "http://checkout.stripe.com/c/pay",
             "https://evil.checkout.stripe.com/",
             "https://evilcheckout.stripe.com/",
             "https://checkout.stripe.com.evil.example/",
             "https://checkout.stripe.com./",
             "https://user@checkout.stripe.com/",
             "https://user:secret@checkout.stripe.com/",
             "https://:secret@checkout.stripe.com/",
             "https://54.187.174.169/",
             "https://[::1]/",
             "/c/pay",
             "checkout.stripe.com/c/pay",
             "",
             "javascript:alert(1)",
             "file:///etc/passwd",
         }) {
        EXPECT_EQ(open_checkout(opener_, url).message(), "支付地址不是有效的安全收银台地址。") << url;
    }
    EXPECT_FALSE(fs::exists(record_));
}

TEST(Checkout, OpenerThatCannotStartIsReported) {
    BrowserOpener missing("/nonexistent/xdg-open");
    EXPECT_EQ(open_checkout(missing, "https://checkout.stripe.com/").message(),
              "无法打开支付页面：No such file or directory");
}

class CheckoutCommand : public AppFixture {
protected:
    void SetUp() override {
        write_file(script_, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (dir_.path / "argv.part").string() +
                                "\"; mv \"" + (dir_.path / "argv.part").string() + "\" \"" +
                                (dir_.path / "argv").string() + "\"\n");
        fs::permissions(script_, fs::perms::owner_all);
        options_.opener_program = script_;
        AppFixture::SetUp();
    }
    TempDir dir_{"checkout-cmd"};
    fs::path script_ = dir_.path / "opener";
};

TEST_F(CheckoutCommand, ArgumentsAndAnswer) {
    EXPECT_EQ(call("open_checkout").message(), "command open_checkout missing required key url");
    EXPECT_EQ(call("open_checkout", Json{{"url", 7}}).message(),
              "invalid args `url` for command `open_checkout`: invalid type: integer `7`, expected a string");
    EXPECT_EQ(*call("open_checkout", Json{{"url", "https://checkout.stripe.com/x"}}), Json(nullptr));
    for (int i = 0; i < 6000 && !fs::exists(dir_.path / "argv"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(dir_.path / "argv"), "https://checkout.stripe.com/x");
}
