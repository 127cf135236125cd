// Fills each "{}" of a message pattern with the next argument, in order (no std::format here).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kavro {

inline std::string fill_text(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(pattern.size() + 32);
    auto arg = args.begin();
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        const std::size_t hole = pattern.find("{}", pos);
        if (hole == std::string_view::npos || arg == args.end()) {
            out.append(pattern.substr(pos));
            break;
        }
        out.append(pattern.substr(pos, hole - pos));
        out.append(*arg++);
        pos = hole + 2;
    }
    return out;
}

}  // namespace kavro
