// Editing kioslaverc's proxy group: only the named keys change, every other byte stays.

#include "platform/kio_proxy.h"

#include <gtest/gtest.h>

using namespace kavro;

namespace {

const KioProxyKeys kOurs{{"ProxyType", "1"}, {"httpProxy", "http://127.0.0.1 4000"}};
const KioProxyKeys kAbsent{{"ProxyType", std::nullopt}, {"httpProxy", std::nullopt}};

}  // namespace

TEST(KioProxy, SetsOnlyTheNamedKeysAndPutsTheFileBackByteForByte) {
    struct Case {
        const char* name;
        std::string original;
        std::string switched;
    };
    const Case cases[] = {
        {"no file", "", "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n"},
        {"other groups only", "[General]\nfoo=bar\n",
         "[General]\nfoo=bar\n\n[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n"},
        {"no line end at the end", "[General]\nfoo=bar",
         "[General]\nfoo=bar\n\n[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n"},
        {"the user's own proxy",
         "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://corp/pac\nhttpProxy=http://corp 3128\n\n"
         "[Cache]\nx=1\n",
         "[Proxy Settings]\nProxyType=1\nProxy Config Script=http://corp/pac\nhttpProxy=http://127.0.0.1 "
         "4000\n\n"
         "[Cache]\nx=1\n"},
        {"a key missing from the user's group", "[Proxy Settings]\nNoProxyFor=a,b\n\n[Cache]\nx=1\n",
         "[Proxy Settings]\nNoProxyFor=a,b\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n\n[Cache]\nx=1\n"},
    };
    for (const auto& c : cases) {
        const bool had_group = has_kio_proxy_group(c.original);
        const KioProxyKeys saved = read_kio_proxy(c.original, {"ProxyType", "httpProxy"});
        const std::string switched = write_kio_proxy(c.original, kOurs, false);
        EXPECT_EQ(switched, c.switched) << c.name;
        EXPECT_EQ(read_kio_proxy(switched, {"ProxyType", "httpProxy"}), kOurs) << c.name;
        std::string back = write_kio_proxy(switched, saved, !had_group);
        // A file that ended without a line end gets one; nothing else differs.
        if (!c.original.empty() && c.original.back() != '\n') back.pop_back();
        EXPECT_EQ(back, c.original) << c.name;
    }
}

TEST(KioProxy, ReadsKeysOfItsOwnGroupOnly) {
    const std::string text = "[General]\nProxyType=9\n[Proxy Settings]\n  ProxyType = 0 \n#httpProxy=x\n";
    EXPECT_EQ(read_kio_proxy(text, {"ProxyType", "httpProxy"}),
              (KioProxyKeys{{"ProxyType", "0"}, {"httpProxy", std::nullopt}}));
    EXPECT_EQ(write_kio_proxy("[Proxy Settings]\n# mine\n", kAbsent, true), "[Proxy Settings]\n# mine\n");
}
