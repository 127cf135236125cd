// The URL parser, alone and against a base, and the serialisation of what it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = kavro::parse_url(text);
    if (url) {
        (void)url->href();
        (void)kavro::parse_url("../a/./b?c#d", &*url);
    }
    static const auto base = kavro::parse_url("https://user:pass@example.com:8443/dir/file?q#f");
    if (base) (void)kavro::parse_url(text, &*base);
    return 0;
}
