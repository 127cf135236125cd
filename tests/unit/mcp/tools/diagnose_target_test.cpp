#include <gtest/gtest.h>

#include "policy/diagnose_target.h"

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
            ASSERT_TRUE(r) << c.in << ": " << r.message();
            EXPECT_EQ(r->host, c.host) << c.in;
            EXPECT_EQ(r->probeUrl, c.probe) << c.in;
        }
    }
}
