// Editing kioslaverc's proxy group: only the named keys' lines change, every other byte stays, and
// the user's own lines come back as they were.

#include "platform/kio_proxy.h"

#include <gtest/gtest.h>

using namespace kavro;

namespace {

const std::vector<std::string> kKeys{"ProxyType", "httpProxy"};
const KioProxyKeys kOurs{{"ProxyType", "1"}, {"httpProxy", "http://127.0.0.1 4000"}};
const KioProxyKeys kAbsent{{"ProxyType", std::nullopt}, {"httpProxy", std::nullopt}};

// What the switch and its undoing do with a file: our values in, then the saved lines back (and
// a line end the switch gave the last line taken away again).
std::string switched_and_back(const std::string& original, std::string* switched_out) {
    const bool had_group = has_kio_proxy_group(original);
    const KioProxyLines saved = read_kio_proxy_lines(original, kKeys);
    const std::string switched = write_kio_proxy(original, kOurs, false);
    if (switched_out) *switched_out = switched;
    std::string back = write_kio_proxy_lines(switched, saved, !had_group);
    if (!ends_with_line_end(original)) back = without_final_line_end(std::move(back));
    return back;
}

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
        {"CRLF line ends", "[General]\r\nfoo=bar\r\n\r\n[Proxy Settings]\r\nProxyType=0\r\nNoProxyFor=a\r\n",
         "[General]\r\nfoo=bar\r\n\r\n[Proxy Settings]\r\nProxyType=1\r\nNoProxyFor=a\r\n"
         "httpProxy=http://127.0.0.1 4000\r\n"},
        {"blanks around the equals sign and trailing blanks",
         "[Proxy Settings]\n  ProxyType = 2  \nhttpProxy= http://corp 3128\t\n",
         "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n"},
        {"a key twice: both lines take the value, KDE reading the last",
         "[Proxy Settings]\nProxyType=2\nNoProxyFor=a\nProxyType = 0\n",
         "[Proxy Settings]\nProxyType=1\nNoProxyFor=a\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n"},
        {"the group twice", "[Proxy Settings]\nProxyType=2\n[Cache]\nx=1\n[Proxy Settings]\nNoProxyFor=a\n",
         "[Proxy Settings]\nProxyType=1\n[Cache]\nx=1\n[Proxy Settings]\nNoProxyFor=a\nhttpProxy=http://"
         "127.0.0.1 4000\n"},
        {"the group last, without a line end", "[General]\nfoo=bar\n\n[Proxy Settings]\nNoProxyFor=a",
         "[General]\nfoo=bar\n\n[Proxy Settings]\nNoProxyFor=a\nProxyType=1\nhttpProxy=http://127.0.0.1 "
         "4000\n"},
        {"the key last, without a line end", "[Proxy Settings]\nhttpProxy=http://corp 3128",
         "[Proxy Settings]\nhttpProxy=http://127.0.0.1 4000\nProxyType=1\n"},
        {"blank lines closing the group", "[Proxy Settings]\nNoProxyFor=a\n\n\n[Cache]\nx=1\n",
         "[Proxy Settings]\nNoProxyFor=a\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n\n\n[Cache]\nx=1\n"},
        {"blank lines at the end", "[General]\nfoo=bar\n\n\n",
         "[General]\nfoo=bar\n\n\n\n[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n"},
    };
    for (const auto& c : cases) {
        std::string switched;
        const std::string back = switched_and_back(c.original, &switched);
        EXPECT_EQ(switched, c.switched) << c.name;
        EXPECT_EQ(read_kio_proxy(switched, kKeys), kOurs) << c.name;
        EXPECT_EQ(back, c.original) << c.name;
    }
}

TEST(KioProxy, ReadsKeysOfItsOwnGroupOnlyAndTheLastLineOfAKey) {
    const std::string text =
        "[General]\nProxyType=9\n[Proxy Settings]\n  ProxyType = 0 \n#httpProxy=x\nProxyType=3\n[Proxy "
        "Settings][$i]\n"
        "httpProxy=y\n";
    EXPECT_EQ(read_kio_proxy(text, kKeys), (KioProxyKeys{{"ProxyType", "3"}, {"httpProxy", std::nullopt}}));
    EXPECT_EQ(read_kio_proxy_lines(text, kKeys),
              (KioProxyLines{{"ProxyType", {"  ProxyType = 0 ", "ProxyType=3"}}, {"httpProxy", {}}}));
    EXPECT_EQ(write_kio_proxy("[Proxy Settings]\n# mine\n", kAbsent, true), "[Proxy Settings]\n# mine\n");
}
